// Prints the ids of the devices that the platform heard within the last five years,
// one per line, and their number on standard error.
//
//   API_PASSWORD=secret list_devices https://api.example.net 80 admin
//
// The password comes from the environment so that it does not show in the process list. A
// failure is told with its kind, and whether another try may pass.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <vornakell/api/connection.h>
#include <vornakell/api/retry.h>
#include <vornakell/api/telecom.h>

namespace {

int Failed(const char* what, const api::Error& e) {
  std::fprintf(stderr, "%s failed (%s%s): %s\n", what, api::KindText(e.kind).data(),
               api::Retryable(e) ? ", may pass later" : "", e.text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: API_PASSWORD=... %s URL PORT USER\n", argv[0]);
    return 2;
  }
  const char* password = std::getenv("API_PASSWORD");
  auto conn = api::NewConnection(argv[1], std::atoi(argv[2]), argv[3], password ? password : "",
                                 std::chrono::seconds(120));
  if (!conn) return Failed("login", conn.error());
  auto now = std::chrono::system_clock::now();
  auto ids = api::TelecomDeviceOnlineList(**conn, now - std::chrono::years(5), now);
  if (!ids) return Failed("device list", ids.error());
  for (uint32_t id : *ids) std::printf("%u\n", id);
  std::fprintf(stderr, "%zu devices\n", ids->size());
  (void)(*conn)->Close();
  return 0;
}
