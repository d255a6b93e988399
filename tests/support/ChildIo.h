#pragma once

#include "LineLog.h"

#include <sys/types.h>

#include <optional>

namespace testsupport {

// Reads fd into log until its end, then closes fd and finishes the log.
void readIntoLog(int fd, LineLog* log);

// Waits up to timeout for child pid to end. status keeps the result of an
// earlier call, so a child is reaped once; returns the waitpid status.
std::optional<int> waitForChild(pid_t pid, std::optional<int>& status, Clock::duration timeout);

}  // namespace testsupport
