#include <kelmosquitto/ReplyCompletion.h>

#include "detail/HandlerScope.h"

#include <condition_variable>
#include <mutex>

struct ReplyCompletion::State {
    mutable std::mutex mutex;
    std::condition_variable done;
    bool bDone = false;
    Reply reply;
};

ReplyCompletion::ReplyCompletion() : m_pState(std::make_shared<State>()) {}

OnReply ReplyCompletion::callback() const
{
    return [state = m_pState](const Reply& reply) {
        {
            const std::lock_guard<std::mutex> lock(state->mutex);
            if (state->bDone) {
                return;
            }
            state->reply = reply;
            state->bDone = true;
        }
        state->done.notify_all();
    };
}

Completion::Wait ReplyCompletion::wait(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_pState->mutex);
    if (m_pState->bDone) {
        return Completion::Wait::Done;
    }
    if (kelmosquitto::detail::HandlerScope::active()) {
        return Completion::Wait::InHandler;
    }
    return m_pState->done.wait_for(lock, timeout, [this] { return m_pState->bDone; })
               ? Completion::Wait::Done
               : Completion::Wait::TimedOut;
}

bool ReplyCompletion::done() const
{
    const std::lock_guard<std::mutex> lock(m_pState->mutex);
    return m_pState->bDone;
}

Reply ReplyCompletion::reply() const
{
    const std::lock_guard<std::mutex> lock(m_pState->mutex);
    return m_pState->reply;
}
