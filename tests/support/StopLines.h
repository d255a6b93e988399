#pragma once

#include "LineLog.h"

#include <cstddef>
#include <string>
#include <vector>

namespace testsupport {

// The lines of a stop from line from on, without the library's log lines:
// the owner's exitThread lines and the loop thread's routine lines, each in
// their order (the two threads' lines may come in any mix).
struct StopLines {
    std::vector<std::string> owner;
    std::vector<std::string> loop;
};
StopLines stopLines(const LineLog& out, std::size_t from);

// The loop thread's part of a stop, from line from of out on, that came
// while it was inside the library loop: the loop's return with m_bRun=0,
// then its end, and nothing between; and right after the return, the
// onDisconnect that the library's loop ended with.
void expectTheLoopLeftAfterTheStop(const LineLog& out, std::size_t from);

// The owner's lines from first up to the last but one are the watchdog's
// passes.
void expectWatchdogPasses(const std::vector<std::string>& owner, std::size_t first);

}  // namespace testsupport
