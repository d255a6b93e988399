#pragma once

#include <chrono>
#include <cstdint>
#include <map>

namespace kelmosquitto::detail {

// A group thread's timers: the next due time of each member, by time.
using GroupTimers = std::multimap<std::chrono::steady_clock::time_point, uint64_t>;

// A member's place in its thread's timers, if it has one.
struct TimerSlot {
    GroupTimers::iterator at;
    bool bSet = false;
};

}  // namespace kelmosquitto::detail
