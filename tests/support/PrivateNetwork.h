#pragma once

namespace testsupport {

// Moves the process into a new user and network namespace with only a
// loopback interface, so that brokers on the fixed ports 1883/1884 collide
// with nothing. Must run before the process starts any thread. Returns false
// (and leaves the process where it was) when the machine does not allow it.
bool enterPrivateNetwork();

// Whether enterPrivateNetwork succeeded.
bool inPrivateNetwork();

// Whether something accepts TCP connections on 127.0.0.1:port.
bool portListening(int port);

}  // namespace testsupport
