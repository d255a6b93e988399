#pragma once

#include <kelmosquitto/Answer.h>
#include <kelmosquitto/IncomingRequest.h>
#include <kelmosquitto/KelMosquitto.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kelmosquitto::detail {
struct ResponderLink;
}  // namespace kelmosquitto::detail

// A client that answers the requests of Requesters (Requester.h): it
// subscribes to a request filter, hands each request to a handler and
// publishes the handler's answer to the request's reply topic, with its
// correlation data, at QoS 1.
//
// The subscription is a record of the registry, so it survives reconnects
// and failover. With a group it is the shared subscription
// "$share/GROUP/FILTER", so that each request goes to one responder of the
// group, where the broker has shared subscriptions: under MQTT 5 unless the
// CONNACK says it has none. Under MQTT 3.1.1 (RabbitMQ takes "$share/..."
// literally) the responder subscribes to the filter itself, and every
// responder on it answers each request: the requester takes the first
// answer and drops the others. Partition by filter there.
//
// Requests come in both forms: MQTT 5 (Response Topic, Correlation Data)
// and the envelope of MQTT 3.1.1 (docs/library.md); each is answered in
// its own form. A request with neither is not answered (unanswerable()
// counts them), nor is one past its message expiry.
//
// The handler runs on the loop's thread, as a handler does, and gets the
// request and its Answer: it answers before it returns or keeps the Answer
// and answers later from another thread. A handler that throws gets its
// request answered with the exception's text as the error, and the
// responder goes on. A derived class that overrides onConnect or onMessage
// calls this class's version. setTcpNoDelay is on from construction, as
// for a Requester.
class Responder : public KelMosquitto {
public:
    using Handler = std::function<void(const IncomingRequest& request, Answer answer)>;

    // filter: the requests' topic filter; group: the shared subscription's
    // group, empty for none. addSubscription's checks apply to the filter:
    // filterStatus() gives the result.
    Responder(const std::string& filter, const std::string& group, Handler handler);
    // Answers kept beyond this object send nothing. Stop the loop first.
    ~Responder() override;

    int filterStatus() const { return m_nFilterStatus; }
    uint64_t unanswerable() const { return m_nUnanswerable.load(); }

    void onConnect(int rc, int flags, const mosquitto_property* props) override;
    // Messages that match the request filter go to the handler; every other
    // one to onOtherMessage.
    void onMessage(const mosquitto_message* message, const mosquitto_property* props) override;
    virtual void onOtherMessage(const mosquitto_message* message, const mosquitto_property* props);

private:
    friend class Answer;
    // Publishes the answer of state; error non-empty for a failed one.
    int answer(Answer::State& state, std::string_view payload, const PropertyList& props,
               const std::string& error, OnOutcome onOutcome);

    std::string m_strFilter;
    std::string m_strShared;    // the shared form, empty without a group
    std::string m_strRecorded;  // the form in the registry; loop thread
    Handler m_handler;
    int m_nFilterStatus = 0;
    std::atomic<uint64_t> m_nUnanswerable{0};
    std::shared_ptr<kelmosquitto::detail::ResponderLink> m_pLink;
};
