/*
 * Turns a reply callback into something a thread can wait on: callback() stores the Reply in a
 * shared state, which the other methods read.
 */
#include <kelmosquitto/ReplyCompletion.h>

#include "detail/CompletionState.h"

struct ReplyCompletion::State : kelmosquitto::detail::CompletionState<Reply> {};

ReplyCompletion::ReplyCompletion() : m_pState(std::make_shared<State>()) {}

OnReply ReplyCompletion::callback() const
{
    // The state is captured by value, so a reply may arrive after this object is gone.
    return [state = m_pState](const Reply& reply) { state->set(reply); };
}

Completion::Wait ReplyCompletion::wait(std::chrono::milliseconds timeout) const
{
    return m_pState->wait(timeout);
}

bool ReplyCompletion::done() const
{
    return m_pState->done();
}

Reply ReplyCompletion::reply() const
{
    return m_pState->value();
}
