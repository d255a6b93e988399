#include <kelmosquitto/Answer.h>
#include <kelmosquitto/Responder.h>

#include "detail/AnswerState.h"

using kelmosquitto::detail::ResponderLink;

namespace {

// Sends through the responder while it lives; MOSQ_ERR_NO_CONN once it is gone.
template <typename Send>
int throughResponder(Answer::State& state, const OnOutcome& onOutcome, Send send)
{
    const std::shared_ptr<ResponderLink> link = state.link.lock();
    if (link) {
        const std::lock_guard<std::mutex> lock(link->mutex);
        if (link->pResponder != nullptr) {
            return send(*link->pResponder);
        }
    }
    Outcome outcome;
    outcome.code = MOSQ_ERR_NO_CONN;
    outcome.reason = "the responder is gone";
    if (onOutcome) {
        onOutcome(outcome);
    }
    return MOSQ_ERR_NO_CONN;
}

}  // namespace

Answer::State::~State()
{
    if (!bAnswered.exchange(true)) {
        throughResponder(*this, OnOutcome(), [this](Responder& responder) {
            return responder.answer(*this, "", PropertyList(), "not answered", OnOutcome());
        });
    }
}

int Answer::send(std::string_view payload, const PropertyList& props, OnOutcome onOutcome)
{
    if (m_pState->bAnswered.exchange(true)) {
        return MOSQ_ERR_INVAL;
    }
    return throughResponder(*m_pState, onOutcome, [&](Responder& responder) {
        return responder.answer(*m_pState, payload, props, "", std::move(onOutcome));
    });
}

int Answer::fail(const std::string& error, OnOutcome onOutcome)
{
    if (m_pState->bAnswered.exchange(true)) {
        return MOSQ_ERR_INVAL;
    }
    return throughResponder(*m_pState, onOutcome, [&](Responder& responder) {
        return responder.answer(*m_pState, "", PropertyList(), error.empty() ? "failed" : error,
                                std::move(onOutcome));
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
