#pragma once

// Marks the current thread as running a handler of some client for the
// scope's life, so that a wait there can refuse instead of holding the loop.
class HandlerScope {
public:
    HandlerScope();
    ~HandlerScope();
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;

    static bool active();
};
