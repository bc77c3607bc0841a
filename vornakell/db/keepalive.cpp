#include "vornakell/db/keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace vornakell {

void KeepAlive(MYSQL* mysql) {
  const int fd = static_cast<int>(mysql_get_socket(mysql));
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return;
  if (local.ss_family != AF_INET && local.ss_family != AF_INET6) return;
  const int on = 1;
  const unsigned userTimeoutMs =
      (kKeepAliveIdleSeconds + kKeepAliveIntervalSeconds * kKeepAliveProbes) * 1000;
  // Only invalid arguments could make these fail; a TCP socket takes each of them.
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds, sizeof(int));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds, sizeof(int));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof(int));
  // Keep-alive waits while sent data is unacknowledged; then only this limit ends the
  // retransmissions (which would otherwise go on for about a quarter of an hour). With
  // keep-alive on, it also ends the probing when it runs out, so both end at the same time.
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
}

}  // namespace vornakell
