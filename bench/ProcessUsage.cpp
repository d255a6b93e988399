/*
 * Reads the CPU time and resident memory of a process, either live by pid from its CPU clock and
 * /proc, or after its end from an rusage. Memory comes out in MiB and CPU time in seconds. To
 * measure a peak over an interval, call resetPeakResidentMiB at its start and peakResidentMiB(pid)
 * at its end.
 */
#include "ProcessUsage.h"

#include "BenchSetup.h"

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace bench {
namespace {

// A "Name:   1234 kB" field of /proc/pid/status, in MiB.
double statusMiB(pid_t pid, const std::string& name)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The colon keeps a name from matching a longer one that starts with it. strtod skips the
        // padding and stops at the unit, so "VmRSS:   2048 kB" gives 2.
        if (line.rfind(name + ":", 0) == 0) {
            return std::strtod(line.c_str() + name.size() + 1, nullptr) / 1024.0;
        }
    }
    fail("no " + name + " for process " + std::to_string(pid));
}

}  // namespace

double processCpuSeconds(pid_t pid)
{
    clockid_t clock{};
    timespec now{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &now) != 0) {
        return -1;
    }
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

CpuSplit processCpuSplit(pid_t pid)
{
    const std::string text = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The fields after the command name, which ends at the last ')'.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    CpuSplit split;
    // Counting starts at 3 because the pid and the command name, fields 1 and 2, were cut off
    // above.
    for (int number = 3; fields >> field; ++number) {
        if (number == 14) {
            split.user = std::strtod(field.c_str(), nullptr);
        } else if (number == 15) {
            split.system = std::strtod(field.c_str(), nullptr);
            break;
        }
    }
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    split.user /= ticks;
    split.system /= ticks;
    return split;
}

double resetPeakResidentMiB(pid_t pid)
{
    // The temporary stream closes at the end of this statement, so the reset is written before
    // VmRSS is read.
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5\n";
    return statusMiB(pid, "VmRSS");
}

double peakResidentMiB(pid_t pid)
{
    return statusMiB(pid, "VmHWM");
}

double cpuSeconds(const rusage& usage)
{
    auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double peakResidentMiB(const rusage& usage)
{
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

}  // namespace bench
