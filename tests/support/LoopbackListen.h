#pragma once

namespace testsupport {

// A listening TCP socket on 127.0.0.1:port (SO_REUSEADDR, close-on-exec),
// for the tests' stand-ins of a broker; throws std::runtime_error, naming
// the port, when it cannot listen there.
int listenOnLoopback(int port);

}  // namespace testsupport
