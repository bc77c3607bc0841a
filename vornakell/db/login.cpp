#include "vornakell/db/login.h"

#include <errmsg.h>
#include <mysql/plugin_auth.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "vornakell/db/handles.h"
#include "vornakell/db/store_error.h"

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
[[nodiscard]] api::Status PutGuardsInPlace() {
  if (mysql_library_init(0, nullptr, nullptr) != 0) return api::Fail("out of memory");
  MysqlPtr mysql(mysql_init(nullptr));
  if (!mysql) return api::Fail("out of memory");
  for (auto& guard : gGuards) {
    auto* plugin = reinterpret_cast<st_mysql_client_plugin*>(&guard);
    mysql_client_register_plugin(mysql.get(), plugin);
    if (mysql_client_find_plugin(mysql.get(), guard.name, kAuthenticationPlugin) != plugin)
      return api::Fail(std::string("cannot guard the login method ") + guard.name);
  }
  return {};
}

// Repeats a failed connect with a plain socket to learn the system's reason, which the client
// library does not always keep.
std::optional<std::string> SystemConnectError(const Settings& s) {
  auto attempt = [](int family, const sockaddr* addr, socklen_t len, int timeoutMs) -> int {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errno;
    int err = 0;
    if (connect(fd, addr, len) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int ready = poll(&p, 1, timeoutMs);
        socklen_t errLen = sizeof err;
        if (ready == 0) {
          err = ETIMEDOUT;
        } else if (ready < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) {
          err = errno;
        }
      }
    }
    close(fd);
    return err;
  };
  int timeoutMs = s.dsn.timeout > std::chrono::nanoseconds::zero()
                      ? static_cast<int>(LimitSeconds(s.dsn.timeout) * 1000)
                      : 30000;
  int err = 0;
  if (s.protocol == MYSQL_PROTOCOL_SOCKET) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (s.socket.size() >= sizeof addr.sun_path) return std::strerror(ENAMETOOLONG);
    std::memcpy(addr.sun_path, s.socket.c_str(), s.socket.size() + 1);
    err = attempt(AF_UNIX, reinterpret_cast<sockaddr*>(&addr), sizeof addr, timeoutMs);
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = s.dsn.net == "tcp4" ? AF_INET : s.dsn.net == "tcp6" ? AF_INET6 : AF_UNSPEC;
    addrinfo* list = nullptr;
    std::string port = std::to_string(s.port);
    if (int rc = getaddrinfo(s.host.c_str(), port.c_str(), &hints, &list); rc != 0)
      return gai_strerror(rc);
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
      err = attempt(a->ai_family, a->ai_addr, a->ai_addrlen, timeoutMs);
      if (err == 0) break;
    }
    freeaddrinfo(list);
  }
  if (err == 0) return std::nullopt;
  return std::strerror(err);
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

namespace {

// The tool's words for a login that a guard or the client library refused; none for other
// failures.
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

}  // namespace

api::Error LoginError(MYSQL* m, const Settings& s) {
  if (auto refused = LoginRefusal(m, s.dsn)) return std::move(*refused);
  unsigned code = mysql_errno(m);
  if (code == CR_CONNECTION_ERROR || code == CR_CONN_HOST_ERROR) {
    // The client library keeps the system's reason only in its message, and not always.
    auto n = TrailingErrno(mysql_error(m));
    if (!n || *n <= 0 || *n == EINPROGRESS) {
      if (auto reason = SystemConnectError(s)) return api::Error{std::move(*reason)};
    }
  }
  return MysqlError(m);
}

}  // namespace vornakell
