#include <kelmosquitto/Answer.h>
#include <kelmosquitto/Responder.h>

#include "detail/AnswerState.h"

#include <optional>
#include <thread>

using kelmosquitto::detail::ResponderLink;

namespace {

// An outcome given on the calling thread before the call returns waits
// until the call has left the responder, so that it may answer again or
// let the responder go.
struct HeldOutcome {
    std::thread::id caller = std::this_thread::get_id();
    bool bInCall = true;  // the caller's thread alone reads and writes these two
    std::optional<Outcome> outcome;
};

// Sends through the responder while it lives; MOSQ_ERR_NO_CONN once it is gone.
template <typename Send>
int throughResponder(Answer::State& state, OnOutcome onOutcome, Send send)
{
    const std::shared_ptr<ResponderLink> link = state.link.lock();
    Responder* pResponder = nullptr;
    if (link) {
        const std::lock_guard<std::mutex> lock(link->mutex);
        pResponder = link->pResponder;
        link->nCalls += pResponder != nullptr ? 1 : 0;
    }
    if (pResponder == nullptr) {
        if (onOutcome) {
            onOutcome(Outcome::failure(Outcome::Cause::Destroyed, MOSQ_ERR_NO_CONN, "the responder is gone"));
        }
        return MOSQ_ERR_NO_CONN;
    }
    OnOutcome wrapped;
    std::shared_ptr<HeldOutcome> held;
    if (onOutcome) {
        held = std::make_shared<HeldOutcome>();
        wrapped = [held, onOutcome](const Outcome& outcome) {
            // Another thread reads nothing but the caller's id, which never changes.
            if (std::this_thread::get_id() == held->caller && held->bInCall) {
                held->outcome = outcome;
            } else {
                onOutcome(outcome);
            }
        };
    }
    const int rc = send(*pResponder, std::move(wrapped));
    {
        const std::lock_guard<std::mutex> lock(link->mutex);
        if (--link->nCalls == 0) {
            link->idle.notify_all();
        }
    }
    if (held) {
        held->bInCall = false;
        if (held->outcome) {
            onOutcome(*held->outcome);
        }
    }
    return rc;
}

}  // namespace

Answer::State::~State()
{
    if (!bAnswered.exchange(true)) {
        throughResponder(*this, OnOutcome(), [this](Responder& responder, OnOutcome) {
            return responder.answer(*this, "", PropertyList(), "not answered", OnOutcome());
        });
    }
}

int Answer::send(std::string_view payload, const PropertyList& props, OnOutcome onOutcome)
{
    if (m_pState->bAnswered.exchange(true)) {
        return MOSQ_ERR_INVAL;
    }
    return throughResponder(*m_pState, std::move(onOutcome), [&](Responder& responder, OnOutcome wrapped) {
        return responder.answer(*m_pState, payload, props, "", std::move(wrapped));
    });
}

int Answer::fail(const std::string& error, OnOutcome onOutcome)
{
    if (m_pState->bAnswered.exchange(true)) {
        return MOSQ_ERR_INVAL;
    }
    return throughResponder(*m_pState, std::move(onOutcome), [&](Responder& responder, OnOutcome wrapped) {
        return responder.answer(*m_pState, "", PropertyList(), error.empty() ? "failed" : error,
                                std::move(wrapped));
    });
}

bool Answer::answered() const
{
    return m_pState->bAnswered.load();
}

bool Answer::expired() const
{
    return m_pState->expiresAt && std::chrono::steady_clock::now() > *m_pState->expiresAt;
}
