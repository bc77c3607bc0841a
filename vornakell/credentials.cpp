/*
 * Reads a named secret whole from the directory given in the environment, keeping an absent secret
 * apart from an unreadable one.
 */
#include "vornakell/credentials.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace vornakell {

api::Result<std::optional<std::string>> Credential(std::string_view name) {
  const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
  // Without this check the path would become "/name", a file in the root directory.
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  const std::string path = CredentialFile(name);
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!f) {
    if (errno == ENOENT) return std::nullopt;
    return api::Fail(path + ": " + std::strerror(errno));
  }
  std::string secret;
  char buf[4096];
  // Appending by count keeps zero bytes in the secret.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f.get())) > 0;) secret.append(buf, n);
  if (std::ferror(f.get())) return api::Fail(path + ": " + std::strerror(errno));
  // "abc\n\n" gives "abc\n"; a file of just "\n" gives an empty secret, not none.
  if (secret.ends_with('\n')) secret.pop_back();
  return secret;
}

std::string CredentialFile(std::string_view name) {
  const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
  return std::string(dir == nullptr ? "" : dir) + "/" + std::string(name);
}

}  // namespace vornakell
