#pragma once

#include "BenchSetup.h"

namespace bench {

// 11. QoS 1 publishing through an Outbox: each durability mode (A) against
// publishWithOutcome without a store (B), the process-death mode against
// Paho C++ with its file persistence, with 1 and 4 publishing threads; the
// file's size per message held and the time to resend a full store.
void benchOutbox(const Setup& setup);

}  // namespace bench
