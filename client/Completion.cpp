/*
 * Carries an Outcome from a callback to whoever waits for it; the callback holds its own reference
 * to the shared state, so it may outlive the Completion.
 */
#include <kelmosquitto/Completion.h>

#include "detail/CompletionState.h"

struct Completion::State : kelmosquitto::detail::CompletionState<Outcome> {};

Completion::Completion() : m_pState(std::make_shared<State>()) {}

OnOutcome Completion::callback() const
{
    return [state = m_pState](const Outcome& outcome) { state->set(outcome); };
}

Completion::Wait Completion::wait(std::chrono::milliseconds timeout) const
{
    return m_pState->wait(timeout);
}

bool Completion::done() const
{
    return m_pState->done();
}

Outcome Completion::outcome() const
{
    return m_pState->value();
}
