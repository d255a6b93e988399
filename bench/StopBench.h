#pragma once

#include "BenchSetup.h"

namespace bench {

// 3. exitThread of a connected client (A) against a disconnect and join of
// a raw handle whose thread runs the library loop (B).
void benchStop(const Setup& setup);

}  // namespace bench
