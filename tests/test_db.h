#pragma once
// Finds the private MariaDB servers that tests/mariadb.sh started for the test run (CTest
// fixture "mariadb"): VK_BINARY_DIR/mariadb (plain) and VK_BINARY_DIR/mariadb-tls (TLS).

#include <fstream>
#include <optional>
#include <string>

namespace vk_test {

struct TestServer {
  std::string dir;
  std::string port;     // TCP port on 127.0.0.1
  std::string socket;   // Unix socket path
  std::string dsn;      // test user vk_native over TCP, database vornakell_test
  std::string rootDsn;  // root over the Unix socket, database vornakell_test
};

// None when that server is not running (the fixture did not start it).
inline std::optional<TestServer> FindServer(const std::string& name = "mariadb") {
  TestServer s;
  s.dir = std::string(VK_BINARY_DIR) + "/" + name;
  auto read = [&](const char* file, std::string& out) {
    std::ifstream in(s.dir + "/" + file);
    return static_cast<bool>(std::getline(in, out)) && !out.empty();
  };
  if (!read("port", s.port) || !read("socket", s.socket) || !read("dsn", s.dsn) ||
      !read("root.dsn", s.rootDsn)) {
    return std::nullopt;
  }
  return s;
}

}  // namespace vk_test
