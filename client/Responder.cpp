/*
 * Receives requests on a topic filter, runs the handler on them and publishes answers to the reply
 * topic each request named. onMessage() builds an IncomingRequest and an Answer::State from MQTT 5
 * properties, or else from an Envelope, and answer() replies in the form the request had. With a
 * group the subscription is a shared one, and onConnect() swaps it for the plain filter where the
 * broker does not offer that. Answers reach the responder through a ResponderLink, which the
 * destructor cuts.
 */
#include <kelmosquitto/Responder.h>

#include "detail/AnswerState.h"
#include "detail/Envelope.h"

#include <mqtt_protocol.h>

#include <exception>
#include <utility>

using kelmosquitto::detail::Envelope;
using kelmosquitto::detail::kAnswerErrorProperty;
using kelmosquitto::detail::ResponderLink;

namespace {

SubscriptionOptions atLeastOnce()
{
    SubscriptionOptions options;
    options.qos = 1;
    return options;
}

// Under MQTT 5 the broker says in its CONNACK when it has no shared subscriptions.
bool sharedAvailable(const mosquitto_property* connackProps)
{
    if (connackProps == nullptr) {
        return false;  // MQTT 3.1.1: no way to know
    }
    // MQTT 5 takes an absent property to mean that shared subscriptions are available. The read
    // leaves this 1 alone when it finds none.
    uint8_t available = 1;
    mosquitto_property_read_byte(connackProps, MQTT_PROP_SHARED_SUB_AVAILABLE, &available, false);
    return available != 0;
}

}  // namespace

Responder::Responder(const std::string& filter, const std::string& group, Handler handler)
    : m_strFilter(filter),
      m_strShared(group.empty() ? "" : "$share/" + group + "/" + filter),
      m_handler(std::move(handler)),
      m_pLink(std::make_shared<ResponderLink>())
{
    m_pLink->pResponder = this;
    setTcpNoDelay(true);
    // Holds the form now in the registry, so that onConnect() can tell whether it has to swap.
    m_strRecorded = m_strShared.empty() ? m_strFilter : m_strShared;
    m_nFilterStatus = addSubscription(m_strRecorded, atLeastOnce());
}

Responder::~Responder()
{
    // The pointer is cleared under the mutex first, so no later call finds this object; then calls
    // still counted in nCalls are waited for. The wait releases the mutex, without which they
    // could not finish.
    std::unique_lock<std::mutex> lock(m_pLink->mutex);
    m_pLink->pResponder = nullptr;
    m_pLink->idle.wait(lock, [this] { return m_pLink->nCalls == 0; });
}

void Responder::onConnect(int rc, int, const mosquitto_property* props)
{
    if (rc != 0 || m_nFilterStatus != MOSQ_ERR_SUCCESS || m_strShared.empty()) {
        return;
    }
    // With group "g" and filter "a/b" the shared form is "$share/g/a/b". A broker without sharing
    // gets "a/b"; a later connect to one that has it swaps back.
    const std::string& wanted = sharedAvailable(props) ? m_strShared : m_strFilter;
    if (wanted == m_strRecorded) {
        return;
    }
    // The other form was issued with the registry: swap it for this one now.
    removeSubscription(m_strRecorded);
    m_strRecorded = wanted;
    addSubscription(m_strRecorded, atLeastOnce());
    subscribeWithOutcome(m_strRecorded, 1, 0, nullptr, OnOutcome());
}

void Responder::onMessage(const mosquitto_message* message, const mosquitto_property* props)
{
    bool bMatches = false;
    // Compared with the plain filter even when the subscription is shared, because messages arrive
    // under their own topic, without the $share part.
    if (message->topic == nullptr ||
        mosquitto_topic_matches_sub(m_strFilter.c_str(), message->topic, &bMatches) != MOSQ_ERR_SUCCESS ||
        !bMatches) {
        onOtherMessage(message, props);
        return;
    }
    const std::string_view bytes(static_cast<const char*>(message->payload),
                                 static_cast<std::size_t>(message->payloadlen));
    auto state = std::make_shared<Answer::State>();
    state->link = m_pLink;
    IncomingRequest request;
    request.topic = message->topic;
    if (const std::optional<std::string> replyTopic = PropertyList::responseTopic(props)) {
        state->replyTopic = *replyTopic;
        state->correlation = PropertyList::correlationData(props).value_or("");
        if (const std::optional<uint32_t> expiry = PropertyList::messageExpiry(props)) {
            // The remaining lifetime becomes a local deadline on the steady clock, which changes
            // to the system time do not move.
            state->expiresAt = std::chrono::steady_clock::now() + std::chrono::seconds(*expiry);
        }
        request.payload.assign(bytes.data(), bytes.size());
        request.properties = PropertyList::copyOf(props);
    } else if (std::optional<Envelope> envelope = Envelope::readRequest(bytes)) {
        state->replyTopic = std::move(envelope->topic);
        state->correlation = std::move(envelope->correlation);
        state->bEnvelope = true;
        request.payload = std::move(envelope->payload);
    }
    // With no reply topic there is nowhere to send an answer: the request is counted, its state is
    // marked answered and the handler is not run.
    if (state->replyTopic.empty()) {
        m_nUnanswerable.fetch_add(1);
        state->bAnswered.store(true);
        return;
    }
    Answer answer(std::move(state));
    // An exception becomes an error answer, so the requester hears of the failure and nothing
    // escapes from onMessage().
    try {
        m_handler(request, answer);
    } catch (const std::exception& error) {
        answer.fail(error.what());
    } catch (...) {
        answer.fail("the handler threw");
    }
}

void Responder::onOtherMessage(const mosquitto_message*, const mosquitto_property*) {}

int Responder::answer(Answer::State& state, std::string_view payload, const PropertyList& props,
                      const std::string& error, OnOutcome onOutcome)
{
    // Checked when the answer is given, since the handler may have taken longer than the request
    // lives. Envelope requests set no deadline and pass.
    if (state.expiresAt && std::chrono::steady_clock::now() > *state.expiresAt) {
        if (onOutcome) {
            onOutcome(Outcome::failure(Outcome::Cause::Library, MOSQ_ERR_TIMEOUT,
                                       "the request expired before its answer"));
        }
        return MOSQ_ERR_TIMEOUT;
    }
    if (state.bEnvelope) {
        return publishWithOutcome(state.replyTopic, Envelope::answer(state.correlation, error, payload), 1,
                                  false, nullptr, std::move(onOutcome));
    }
    PropertyList list(props);
    int rc = MOSQ_ERR_SUCCESS;
    // A request may name a reply topic and no correlation data; its answer then carries none
    // either.
    if (!state.correlation.empty()) {
        rc = list.addCorrelationData(state.correlation);
    }
    // The user property marks a failed answer, and an empty text means success. The requester
    // copies it into its reply's error.
    if (rc == MOSQ_ERR_SUCCESS && !error.empty()) {
        rc = list.addUserProperty(kAnswerErrorProperty, error);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        if (onOutcome) {
            onOutcome(Outcome::failure(Outcome::Cause::Library, rc, "the answer's properties could not be made"));
        }
        return rc;
    }
    return publishWithOutcome(state.replyTopic, payload, 1, false, list, std::move(onOutcome));
}
