#pragma once

#include "BenchSetup.h"

namespace bench {

// 12. Many clients in one process: a LoopGroup on four threads against a
// DrainingLoop per client, raw libmosquitto with mosquitto_loop_start and
// Paho C++ async clients, at each count of setup.clientCounts.
void benchClients(const Setup& setup);

}  // namespace bench
