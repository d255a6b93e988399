#pragma once

#include <kelmosquitto/Completion.h>
#include <kelmosquitto/Reply.h>

#include <chrono>
#include <memory>

class Requester;

// The waitable form of a request's reply (Requester::request): wait on any
// thread but a handler's. Copies share one state, which the request holds
// too, so the object may go before the reply comes.
class ReplyCompletion {
public:
    ReplyCompletion();

    // Waits up to timeout for the reply. The request's own timeout ends it
    // in any case, so a wait of that timeout plus a little always ends Done.
    Completion::Wait wait(std::chrono::milliseconds timeout) const;
    bool done() const;
    // The reply; a Failed one with an empty reason while not done().
    Reply reply() const;

private:
    friend class Requester;
    OnReply callback() const;
    struct State;
    std::shared_ptr<State> m_pState;
};
