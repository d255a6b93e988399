#include <kelmosquitto/Completion.h>

#include "detail/HandlerScope.h"

#include <condition_variable>
#include <mutex>

struct Completion::State {
    mutable std::mutex mutex;
    std::condition_variable done;
    bool bDone = false;
    Outcome outcome;
};

Completion::Completion() : m_pState(std::make_shared<State>()) {}

OnOutcome Completion::callback() const
{
    return [state = m_pState](const Outcome& outcome) {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->bDone) {
                return;
            }
            state->outcome = outcome;
            state->bDone = true;
        }
        state->done.notify_all();
    };
}

Completion::Wait Completion::wait(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_pState->mutex);
    if (m_pState->bDone) {
        return Wait::Done;
    }
    if (kelmosquitto::detail::HandlerScope::active()) {
        return Wait::InHandler;
    }
    return m_pState->done.wait_for(lock, timeout, [this] { return m_pState->bDone; })
               ? Wait::Done
               : Wait::TimedOut;
}

bool Completion::done() const
{
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    return m_pState->bDone;
}

Outcome Completion::outcome() const
{
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    return m_pState->outcome;
}
