#pragma once

#include "BenchSetup.h"

#include <string>

namespace bench {

// Instructions per message, user space only, from two runs of each
// contender under callgrind with messages and twice as many, so that
// start-up and the TLS handshake cancel out. The profiles go to dir.
void benchCallgrind(const Setup& setup, long messages, const std::string& dir);

}  // namespace bench
