#pragma once

#include <kelmosquitto/Completion.h>

#include "HandlerScope.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kelmosquitto::detail {

// The shared state of a waitable completion over its value (an Outcome, a
// Reply): the first value set is kept, later ones change nothing, and a
// wait from a handler returns at once.
template <typename Value>
class CompletionState {
public:
    void set(const Value& value)
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (m_bDone) {
                return;
            }
            m_value = value;
            m_bDone = true;
        }
        m_done.notify_all();
    }

    Completion::Wait wait(std::chrono::milliseconds timeout) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_bDone) {
            return Completion::Wait::Done;
        }
        if (HandlerScope::active()) {
            return Completion::Wait::InHandler;
        }
        return m_done.wait_for(lock, timeout, [this] { return m_bDone; }) ? Completion::Wait::Done
                                                                          : Completion::Wait::TimedOut;
    }

    bool done() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_bDone;
    }

    Value value() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_value;
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_done;
    bool m_bDone = false;
    Value m_value;
};

}  // namespace kelmosquitto::detail
