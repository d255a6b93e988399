#pragma once

namespace testsupport {

enum class NetworkPlace {
    Private,      // a namespace of our own with its loopback up
    Host,         // no namespace could be made: still on the host's network
    Unreachable,  // in a new namespace whose loopback could not be brought up
};

// Moves the process into a new user and network namespace with only a
// loopback interface, so that brokers on the fixed ports 1883/1884 collide
// with nothing. Must run before the process starts any thread.
NetworkPlace enterPrivateNetwork();

// Whether enterPrivateNetwork succeeded.
bool inPrivateNetwork();

// Whether something accepts TCP connections on 127.0.0.1:port.
bool portListening(int port);

}  // namespace testsupport
