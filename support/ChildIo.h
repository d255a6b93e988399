#pragma once

#include "LineLog.h"

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>

namespace testsupport {

// Reads fd into log until its end, then closes fd and finishes the log.
void readIntoLog(int fd, LineLog* log);

// Waits up to timeout for child pid to end. status keeps the result of an
// earlier call, so a child is reaped once; returns the waitpid status. With
// usage, the child's resource use is stored there when it is reaped.
std::optional<int> waitForChild(pid_t pid, std::optional<int>& status, Clock::duration timeout,
                                rusage* usage = nullptr);

}  // namespace testsupport
