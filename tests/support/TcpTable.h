#pragma once

#include <cstddef>

namespace testsupport {

// States as the kernel numbers them in /proc/net/tcp.
enum class TcpState { Established = 1, SynSent = 2 };

// TCP sockets of this test's network namespace in that state with port at
// either end (so an established connection on the loopback counts twice,
// once for each side).
std::size_t tcpSockets(int port, TcpState state);

}  // namespace testsupport
