#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// The processes below pid: its children, theirs, and so on.
std::vector<pid_t> descendantsOf(pid_t pid);

// True once pid has ended: no such process, or only its zombie is left.
bool processEnded(pid_t pid);

// The environment pid was started with, one "NAME=value" per entry.
std::vector<std::string> startEnvironmentOf(pid_t pid);

}  // namespace testsupport
