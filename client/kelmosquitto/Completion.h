#pragma once

#include <kelmosquitto/Outcome.h>

#include <chrono>
#include <memory>

// The waitable form of a completion: hand callback() to a ...WithOutcome
// call of KelMosquitto and wait for the outcome on any thread but a
// handler's. Copies share one state; the operation holds it too, so the
// object may go before the outcome comes. Costs one allocation of about
// 190 bytes per operation on top of the callback form (measured).
class Completion {
public:
    enum class Wait {
        Done,       // outcome() holds the outcome
        TimedOut,   // the time ran out first; the operation goes on
        InHandler,  // called from a handler of a client: it would hold that
                    // loop, so it returns at once without waiting
    };

    Completion();

    // The callback to give to the call; calling it more than once keeps the first outcome.
    OnOutcome callback() const;
    // Waits up to timeout for the outcome; returns at the timeout otherwise.
    Wait wait(std::chrono::milliseconds timeout) const;
    bool done() const;
    // The outcome; a Failed one with an empty reason while not done().
    Outcome outcome() const;

private:
    struct State;
    std::shared_ptr<State> m_pState;
};
