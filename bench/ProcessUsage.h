#pragma once

#include <sys/resource.h>
#include <sys/types.h>

namespace bench {

// CPU time of a running process so far, all its threads together, in
// seconds (its CPU-time clock, in nanoseconds); -1 if it cannot be read.
double processCpuSeconds(pid_t pid);

// User and system CPU time of a running process so far, in seconds, from
// /proc (in clock ticks, 10 ms here): the split of what processCpuSeconds counts.
struct CpuSplit {
    double user = 0;
    double system = 0;
};
CpuSplit processCpuSplit(pid_t pid);

// Resets the process's peak resident size to its present size (Linux
// clear_refs "5"), and returns that size in MiB.
double resetPeakResidentMiB(pid_t pid);
// The peak resident size since the last reset, in MiB.
double peakResidentMiB(pid_t pid);

double cpuSeconds(const rusage& usage);
double peakResidentMiB(const rusage& usage);

}  // namespace bench
