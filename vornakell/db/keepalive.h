#pragma once

// TCP keep-alive for server connections, so that a server host that vanishes from the network
// (a flushed NAT table, a VPN gone down, a fail-over) is noticed within a minute instead of
// holding its statements in recv() for the kernel's two hours.

#include <mysql.h>

namespace vornakell {

// How long a connection may go without hearing from its peer: 15 s quiet, then a probe every
// 5 s, and after 3 unanswered ones it ends. The same limit holds for data sent and not
// acknowledged, which keep-alive does not probe for.
inline constexpr int kKeepAliveIdleSeconds = 15;
inline constexpr int kKeepAliveIntervalSeconds = 5;
inline constexpr int kKeepAliveProbes = 3;

// Sets the limits above on the socket of a connected handle when it is a TCP one; a Unix socket
// is left as it is. A read or write on a connection whose peer has gone silent then fails with
// the client library's lost-connection error.
void KeepAlive(MYSQL* mysql);

}  // namespace vornakell
