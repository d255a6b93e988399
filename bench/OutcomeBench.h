#pragma once

#include "BenchSetup.h"

namespace bench {

// 8. QoS 1 publishing with an outcome per message: a callback each (A)
// against plain publish() (B); a Completion each, waiting on every 1000th
// (A) against Paho C++ with a token each, the same waits (B); and the heap
// bytes a pending completion holds.
void benchOutcomes(const Setup& setup);

}  // namespace bench
