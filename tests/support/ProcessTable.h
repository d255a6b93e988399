#pragma once

#include "LineLog.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// What /proc shows of the machine's processes.

// The file name under /proc/PID, or "" when it cannot be read. A process
// may end during the read; that is no error here.
std::string procFile(pid_t pid, const std::string& name);

// The pids of the live processes whose command line mentions text.
std::vector<pid_t> processesMentioning(const std::string& text);

// Whether a process named name runs in the process group, waiting up to timeout.
bool groupRuns(pid_t group, const std::string& name, Clock::duration timeout);

}  // namespace testsupport
