#include "vornakell/db_login.h"

#include <errmsg.h>
#include <mysql/plugin_auth.h>

#include <cstring>
#include <memory>

namespace vornakell {
namespace {

constexpr std::string_view kUnsupportedLogin = "this authentication plugin is not supported";
constexpr std::string_view kNativeRefused =
    "this user requires mysql native password authentication.";
constexpr std::string_view kCleartextRefused =
    "this user requires clear text authentication. If you still want to use it, please add "
    "'allowCleartextPasswords=1' to your DSN";
constexpr std::string_view kOldRefused =
    "this user requires old password authentication. If you still want to use it, please add "
    "'allowOldPasswords=1' to your DSN";

struct LoginGuard {
  bool allowCleartext = false;
  bool requireTLS = false;
  std::string_view refusal;  // set by a guard that refused
};
thread_local LoginGuard tLogin;

int CleartextLogin(MYSQL_PLUGIN_VIO* vio, MYSQL* mysql) {
  if (!tLogin.allowCleartext) {
    tLogin.refusal = kCleartextRefused;
    return CR_ERROR;
  }
  if (tLogin.requireTLS && mysql_get_ssl_cipher(mysql) == nullptr) {
    tLogin.refusal = kNoTLS;
    return CR_ERROR;
  }
  const char* password = mysql->passwd != nullptr ? mysql->passwd : "";
  auto* data = reinterpret_cast<const unsigned char*>(password);
  return vio->write_packet(vio, data, std::strlen(password) + 1) != 0 ? CR_ERROR : CR_OK;
}

int UnsupportedLogin(MYSQL_PLUGIN_VIO*, MYSQL*) {
  tLogin.refusal = kUnsupportedLogin;
  return CR_ERROR;
}

// A client authentication plugin: the library's common plugin header and the login step.
struct AuthPlugin {
  MYSQL_CLIENT_PLUGIN_HEADER
  int (*authenticate_user)(MYSQL_PLUGIN_VIO*, MYSQL*);
};

constexpr int kAuthenticationPlugin = 2;  // MYSQL_CLIENT_AUTHENTICATION_PLUGIN

constexpr AuthPlugin Guard(const char* name, int (*login)(MYSQL_PLUGIN_VIO*, MYSQL*)) {
  constexpr unsigned kInterfaceVersion = 0x0100;
  return {kAuthenticationPlugin,
          kInterfaceVersion,
          name,
          "vornakell",
          "login method guard",
          {1, 0, 0},
          "GPL",
          nullptr,
          nullptr,
          nullptr,
          nullptr,
          login};
}

AuthPlugin gGuards[] = {
    Guard("mysql_clear_password", CleartextLogin),
    Guard("dialog", UnsupportedLogin),
    Guard("client_ed25519", UnsupportedLogin),
    Guard("auth_gssapi_client", UnsupportedLogin),
    Guard("parsec", UnsupportedLogin),
};

// Registers each guard and checks that the library now answers its name with it: a plugin of
// that name that was there first (built in, or loaded before) keeps the name, and the method
// would then run unchecked.
api::Status PutGuardsInPlace() {
  if (mysql_library_init(0, nullptr, nullptr) != 0) return api::Fail("out of memory");
  std::unique_ptr<MYSQL, void (*)(MYSQL*)> mysql(mysql_init(nullptr), mysql_close);
  if (!mysql) return api::Fail("out of memory");
  for (auto& guard : gGuards) {
    auto* plugin = reinterpret_cast<st_mysql_client_plugin*>(&guard);
    mysql_client_register_plugin(mysql.get(), plugin);
    if (mysql_client_find_plugin(mysql.get(), guard.name, kAuthenticationPlugin) != plugin)
      return api::Fail(std::string("cannot guard the login method ") + guard.name);
  }
  return {};
}

}  // namespace

api::Status InitClientLibrary() {
  static const api::Status done = PutGuardsInPlace();
  return done;
}

std::string PermittedLogins(const DSN& dsn) {
  std::string list = "caching_sha2_password,sha256_password";
  for (const auto& guard : gGuards) (list += ',') += guard.name;
  if (dsn.allowNativePasswords) list += ",mysql_native_password";
  if (dsn.allowOldPasswords) list += ",mysql_old_password";
  return list;
}

void ArmLoginGuards(const DSN& dsn) {
  tLogin = {dsn.allowCleartextPasswords,
            dsn.tls == TLSMode::Verify || dsn.tls == TLSMode::SkipVerify,
            {}};
}

std::optional<api::Error> LoginRefusal(MYSQL* m, const DSN& dsn) {
  unsigned code = mysql_errno(m);
  if (!tLogin.refusal.empty()) return api::Error{std::string(tLogin.refusal)};
  if (code == CR_PLUGIN_NOT_ALLOWED) {
    // Every method with words of its own is guarded, so the library refused the native or
    // the old password method (or one that the tool does not know). The name in its message
    // is only right for the method of the server's greeting.
    if (std::strstr(mysql_error(m), "'mysql_native_password'") != nullptr &&
        !dsn.allowNativePasswords)
      return api::Error{std::string(kNativeRefused)};
    if (!dsn.allowOldPasswords) return api::Error{std::string(kOldRefused)};
    if (!dsn.allowNativePasswords) return api::Error{std::string(kNativeRefused)};
    return api::Error{std::string(kUnsupportedLogin)};
  }
  if (code == CR_AUTH_PLUGIN_CANNOT_LOAD) return api::Error{std::string(kUnsupportedLogin)};
  if (code == CR_VERSION_ERROR) return api::Error{std::string(kNoProtocol41)};
  if (code == CR_SSL_CONNECTION_ERROR && !(m->server_capabilities & CLIENT_SSL))
    return api::Error{std::string(kNoTLS)};
  return std::nullopt;
}

}  // namespace vornakell
