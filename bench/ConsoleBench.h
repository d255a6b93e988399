#pragma once

#include "BenchSetup.h"
#include "ConsoleContender.h"

#include <string>

namespace bench {

// One drained run: the contender is stopped while messages x size bytes go
// into the broker's queue, then resumed; it is timed from the resume to
// the reader's last line.
struct DrainRun {
    double seconds = 0;
    double cpuSeconds = 0;       // of the drain alone: CPU time at the last line less at the resume
    double userSeconds = 0;      // the same in user and in system time, to clock ticks
    double systemSeconds = 0;
    double peakAddedMiB = 0;     // peak resident size during the drain less the size before it
    double exitSeconds = 0;      // after the keys (driver) or SIGINT (mosquitto_sub)
};

DrainRun runDrain(const Setup& setup, Console kind, long messages, long size,
                  const std::string& callgrindOut = "");

// The console sections: a flood of small messages, large messages, one
// very large message, and paced rates; A is this build's driver, B
// mosquitto_sub -v, A0 the baseline's driver.
void benchConsoleFlood(const Setup& setup);
void benchConsoleLarge(const Setup& setup);
void benchConsoleMemory(const Setup& setup);
void benchConsolePaced(const Setup& setup);

}  // namespace bench
