#pragma once

namespace kelmosquitto::detail {

// Marks the current thread as inside a client's log callback, where the
// library holds the handle's log lock: there nothing may wait for the
// registry's lock, which a re-issue holds while it waits for the log lock.
class LogScope {
public:
    LogScope() { ++s_nDepth; }
    ~LogScope() { --s_nDepth; }
    LogScope(const LogScope&) = delete;
    LogScope& operator=(const LogScope&) = delete;

    static bool active() { return s_nDepth > 0; }

private:
    static inline thread_local int s_nDepth = 0;
};

}  // namespace kelmosquitto::detail
