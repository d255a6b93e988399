#pragma once

namespace kelmosquitto::detail {

// Marks the current thread as running a handler of some client for the
// scope's life, so that a wait there can refuse instead of holding the loop.
// Inline: the dispatch opens one for every event.
class HandlerScope {
public:
    HandlerScope() { ++s_nDepth; }
    ~HandlerScope() { --s_nDepth; }
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;

    static bool active() { return s_nDepth > 0; }

private:
    static inline thread_local int s_nDepth = 0;
};

}  // namespace kelmosquitto::detail
