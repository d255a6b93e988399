#pragma once

#include "BenchSetup.h"

namespace bench {

// 10. Request and answer round trips: this library's Requester and
// Responder against Paho C++ doing the same by hand and against the floor,
// two raw libmosquitto clients with TCP_NODELAY; one request at a time and
// 1,000 in flight, on a broker with set_tcp_nodelay off (mosquitto's
// default) and one with it on.
void benchRpc(const Setup& setup);

}  // namespace bench
