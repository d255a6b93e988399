#pragma once

#include <kelmosquitto/Outcome.h>
#include <kelmosquitto/PropertyList.h>

#include <memory>
#include <string>
#include <string_view>

// The one answer to a request that a Responder handed to its handler: send
// it now or later, from any thread. Copies share one state. The first
// send() or fail() answers; later ones change nothing and return
// MOSQ_ERR_INVAL. A request whose last copy goes unanswered is answered
// with the error "not answered", so that its requester need not wait for
// its timeout.
class Answer {
public:
    // Publishes payload to the request's reply topic at QoS 1, with its
    // correlation data and props (MQTT 5; under MQTT 3.1.1 in the envelope,
    // without props). onOutcome gets the publish's outcome. Returns 0 or
    // publish's code; MOSQ_ERR_TIMEOUT, sending nothing, for a request past
    // its message expiry, and MOSQ_ERR_NO_CONN once the responder is gone.
    int send(std::string_view payload, const PropertyList& props = PropertyList(),
             OnOutcome onOutcome = OnOutcome());
    // Answers with the responder's error: the requester's Reply::error.
    int fail(const std::string& error, OnOutcome onOutcome = OnOutcome());

    bool answered() const;
    // The request's message expiry (MQTT 5) has passed: no answer goes out.
    bool expired() const;

    struct State;

private:
    friend class Responder;
    explicit Answer(std::shared_ptr<State> state) : m_pState(std::move(state)) {}

    std::shared_ptr<State> m_pState;
};
