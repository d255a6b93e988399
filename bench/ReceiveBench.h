#pragma once

#include "BenchSetup.h"

#include <string>

namespace bench {

struct ReceiveRun {
    double rate = 0;
    double cpuSeconds = 0;  // the whole process
};

// One drained run of kelmosquitto-bench-subscriber --client kind ("wrapper"
// or "raw") from binDir (empty: this build's).
ReceiveRun runReceive(const Setup& setup, const std::string& kind, long messages,
                      const std::string& callgrindOut = "", const std::string& binDir = "");

// 1. KelMosquitto (A) against raw libmosquitto (B), A0 the baseline's wrapper.
void benchReceive(const Setup& setup);

}  // namespace bench
