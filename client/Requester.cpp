/*
 * Publishes requests at QoS 1 and matches each answer arriving on the reply topic with the
 * callback waiting for it. request() enters an id in the RequestTable and then publishes; the id
 * travels in the correlation data, and takeAnswer() cuts it out again to finish the entry. Under
 * MQTT 5 the reply topic and correlation are properties, otherwise an Envelope around the payload
 * carries them. An entry can also end through its publish outcome or a requested disconnect.
 */
#include <kelmosquitto/Requester.h>

#include "detail/Access.h"
#include "detail/Envelope.h"
#include "detail/RequestTable.h"

#include <mqtt_protocol.h>

#include <cstring>
#include <random>
#include <utility>

using kelmosquitto::detail::Envelope;
using kelmosquitto::detail::kAnswerErrorProperty;
using kelmosquitto::detail::RequestTable;

namespace {

uint64_t randomBits()
{
    std::random_device device;
    // One draw is shifted into the upper 32 bits and the second is XORed into the lower ones.
    return (static_cast<uint64_t>(device()) << 32) ^ device();
}

std::string bigEndian(uint64_t value)
{
    // The width is fixed at eight bytes, most significant first: 258 gives six zero bytes, then 1
    // and 2. takeAnswer() relies on that width when it splits a correlation.
    std::string bytes(8, '\0');
    for (int i = 7; i >= 0; --i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xff);
        value >>= 8;
    }
    return bytes;
}

uint64_t fromBigEndian(std::string_view bytes)
{
    uint64_t value = 0;
    for (const char byte : bytes) {
        // The cast matters where char is signed: a byte of 0x80 or more would otherwise be
        // sign-extended and set all the higher bits.
        value = (value << 8) | static_cast<unsigned char>(byte);
    }
    return value;
}

std::string hex(uint64_t value)
{
    static const char digits[] = "0123456789abcdef";
    // Leading zeros stay, so the text has 16 digits for any value: 255 gives fourteen zeros and
    // "ff".
    std::string text(16, '0');
    for (int i = 15; i >= 0; --i) {
        text[static_cast<std::size_t>(i)] = digits[value & 0xf];
        value >>= 4;
    }
    return text;
}

// What the outcome of a request's publish means for the request: nothing
// while the broker took it and someone listens.
std::optional<Reply> replyOfPublish(const Outcome& outcome)
{
    switch (outcome.status) {
    case Outcome::Status::Succeeded:
        if (outcome.code == MQTT_RC_NO_MATCHING_SUBSCRIBERS) {
            return Reply::failure(Reply::Status::NoSubscribers, outcome.code,
                           "the broker has no subscriber for the request");
        }
        return std::nullopt;
    case Outcome::Status::Refused:
        return Reply::failure(Reply::Status::Refused, outcome.code,
                       "the broker refused the request: " + outcome.reason);
    case Outcome::Status::Failed:
        break;
    }
    return Reply::failure(Reply::Status::Failed, outcome.code, "the request was not sent: " + outcome.reason);
}

// Eight bytes of nonce followed by eight bytes of request id.
constexpr std::size_t kCorrelationSize = 16;

}  // namespace

// The random suffix keeps requesters with the same prefix on separate topics. The nonce is drawn
// separately and marks the correlations that this object made.
Requester::Requester(const std::string& replyPrefix)
    : m_pTable(std::make_shared<RequestTable>()),
      m_strReplyTopic(replyPrefix + "/" + hex(randomBits())),
      m_strNonce(bigEndian(randomBits()))
{
    setTcpNoDelay(true);
    SubscriptionOptions options;
    options.qos = 1;
    // A prefix with a wildcard records nothing; every request then times out.
    addSubscription(m_strReplyTopic, options);
}

Requester::~Requester()
{
    // Runs before the base class is destroyed. Once the last reference is gone, an outcome that
    // still arrives fails to lock its weak_ptr and has no effect.
    m_pTable.reset();
}
ReplyCompletion Requester::request(const std::string& topic, std::string_view payload,
                                   std::chrono::milliseconds timeout)
{
    return request(topic, payload, timeout, PropertyList());
}

ReplyCompletion Requester::request(const std::string& topic, std::string_view payload,
                                   std::chrono::milliseconds timeout, const PropertyList& props)
{
    ReplyCompletion completion;
    // The return code can be dropped here, because the refusals in the overload below also reach
    // the callback and so the completion.
    request(topic, payload, timeout, props, completion.callback());
    return completion;
}

int Requester::request(const std::string& topic, std::string_view payload,
                       std::chrono::milliseconds timeout, const PropertyList& props,
                       OnReply onReply)
{
    // Those two are the requester's own; a second of either breaks the PUBLISH.
    if (PropertyList::responseTopic(props.get()) || PropertyList::correlationData(props.get())) {
        if (onReply) {
            onReply(Reply::failure(Reply::Status::Failed, MOSQ_ERR_INVAL,
                            "a request's properties may not hold a Response Topic or Correlation Data"));
        }
        return MOSQ_ERR_INVAL;
    }
    // Neither a topic nor the envelope's field holds more; cut, the answer would go elsewhere.
    if (m_strReplyTopic.size() > Envelope::kLongestField) {
        if (onReply) {
            onReply(Reply::failure(Reply::Status::Failed, MOSQ_ERR_INVAL,
                            "the reply topic is longer than 65,535 bytes"));
        }
        return MOSQ_ERR_INVAL;
    }
    // The atomic increment gives concurrent callers different ids. The deadline counts from this
    // call, not from the moment the broker takes the publish.
    const uint64_t id = m_nNextId.fetch_add(1);
    const std::string correlation = m_strNonce + bigEndian(id);
    const auto deadline = RequestTable::Clock::now() + timeout;
    // The entry must exist before the publish, as an answer may come in on another thread before
    // the publish call returns. onReply is passed without a move because the branch below still
    // needs it.
    if (!m_pTable->add(id, deadline, onReply, m_nInFlightLimit.load())) {
        if (onReply) {
            onReply(Reply::failure(Reply::Status::LimitReached, MOSQ_ERR_NOMEM,
                            "the requester holds its limit of requests in flight"));
        }
        return MOSQ_ERR_NOMEM;
    }
    // The outcome may come after this object is gone (the wrapper's destructor).
    OnOutcome onOutcome = [table = std::weak_ptr<RequestTable>(m_pTable), id](const Outcome& outcome) {
        const std::shared_ptr<RequestTable> pTable = table.lock();
        const std::optional<Reply> reply = replyOfPublish(outcome);
        if (pTable && reply) {
            pTable->finish(id, *reply);
        }
    };
    // Before MQTT 5 a PUBLISH has no properties, so the reply topic and correlation go into the
    // payload and props is not used.
    if (!mqtt5()) {
        return publishWithOutcome(topic, Envelope::request(m_strReplyTopic, correlation, payload), 1,
                                  false, nullptr, std::move(onOutcome));
    }
    PropertyList list(props);
    int rc = list.addResponseTopic(m_strReplyTopic);
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = list.addCorrelationData(correlation);
    }
    // An expiry set by the caller wins. Otherwise the timeout is rounded up to whole seconds, so
    // the request does not expire at the broker before its deadline here: 1,500 ms gives 2 and
    // 1,000 ms gives 1. A timeout of 0 would give 0 and is raised to 1.
    if (rc == MOSQ_ERR_SUCCESS && !PropertyList::messageExpiry(props.get())) {
        const auto seconds = (timeout.count() + 999) / 1000;
        rc = list.addMessageExpiry(static_cast<uint32_t>(seconds < 1 ? 1 : seconds));
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        // The entry is already in the table, so the failure goes through it rather than straight
        // to onReply, which would leave the entry behind.
        m_pTable->finish(id, Reply::failure(Reply::Status::Failed, rc, "the request's properties could not be made"));
        return rc;
    }
    return publishWithOutcome(topic, payload, 1, false, list, std::move(onOutcome));
}

int Requester::setInFlightLimit(std::size_t limit)
{
    if (limit == 0) {
        return MOSQ_ERR_INVAL;
    }
    // Read at each request's add: a lower limit does not end requests already in flight.
    m_nInFlightLimit.store(limit);
    return MOSQ_ERR_SUCCESS;
}

std::size_t Requester::inFlight() const
{
    return m_pTable->size();
}

bool Requester::mqtt5() const
{
    // onConnect() stores 1 or 0. While the value is still negative, the library's current protocol
    // decides.
    const int known = m_nConnectionMqtt5.load();
    return known < 0 ? libraryMqtt5() : known == 1;
}

// The version the connection was made with: setProtocol's, or a fallback's.
bool Requester::libraryMqtt5() const
{
    return kelmosquitto::detail::Access::core(*this).m_nLibraryProtocol.load() == MQTT_PROTOCOL_V5;
}

void Requester::onConnect(int rc, int, const mosquitto_property*)
{
    if (rc == 0) {
        // Fixed at connect, so a setProtocol() made during the connection does not change the form
        // of requests sent over it.
        m_nConnectionMqtt5.store(libraryMqtt5() ? 1 : 0);
    }
}

void Requester::onDisconnect(int rc, const mosquitto_property*)
{
    // Only a requested disconnect has rc 0. After a lost connection the entries stay, since an
    // answer may still come once the client has reconnected.
    if (rc == 0) {
        m_pTable->finishAll(Reply::failure(Reply::Status::ClientGone, MOSQ_ERR_NO_CONN,
                                    "the requester disconnected"));
    }
}

void Requester::onMessage(const mosquitto_message* message, const mosquitto_property* props)
{
    if (message->topic != nullptr && m_strReplyTopic == message->topic) {
        takeAnswer(message, props);
    } else {
        onOtherMessage(message, props);
    }
}

void Requester::onOtherMessage(const mosquitto_message*, const mosquitto_property*) {}

void Requester::takeAnswer(const mosquitto_message* message, const mosquitto_property* props)
{
    const std::string_view bytes(static_cast<const char*>(message->payload),
                                 static_cast<std::size_t>(message->payloadlen));
    Reply reply;
    reply.status = Reply::Status::Answered;
    std::string correlation;
    // The presence of correlation data selects the MQTT 5 form; without it the payload is tried as
    // an envelope. If that fails too, the correlation stays empty and the size test below rejects
    // the message.
    if (const std::optional<std::string> data = PropertyList::correlationData(props)) {
        correlation = *data;
        reply.payload.assign(bytes.data(), bytes.size());
        reply.properties = PropertyList::copyOf(props);
        if (const auto error = findUserProperty(props, kAnswerErrorProperty)) {
            reply.error = error->value;
        }
    } else if (std::optional<Envelope> envelope = Envelope::readAnswer(bytes)) {
        correlation = std::move(envelope->correlation);
        reply.payload = std::move(envelope->payload);
        reply.error = std::move(envelope->error);
    }
    // Both tests come before the id is decoded: 16 bytes in all, the first eight equal to the
    // nonce. The remaining eight are the id. A foreign correlation, or an id for which finish()
    // returns false, is counted as dropped.
    const bool bOurs = correlation.size() == kCorrelationSize &&
                       correlation.compare(0, m_strNonce.size(), m_strNonce) == 0;
    if (!bOurs ||
        !m_pTable->finish(fromBigEndian(std::string_view(correlation).substr(m_strNonce.size())), reply)) {
        m_nDropped.fetch_add(1);
    }
}
