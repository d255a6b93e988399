#pragma once

#include "BenchSetup.h"

namespace bench {

// 7. Receivers over TLS at QoS 1 against raw libmosquitto with
// mosquitto_loop_forever: a drained flood of small and of large messages,
// a live QoS 0 flood, and the latency of bursts and lone messages.
void benchTlsDrain(const Setup& setup);

}  // namespace bench
