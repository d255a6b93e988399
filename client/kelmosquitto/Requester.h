#pragma once

#include <kelmosquitto/KelMosquitto.h>
#include <kelmosquitto/PropertyList.h>
#include <kelmosquitto/Reply.h>
#include <kelmosquitto/ReplyCompletion.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kelmosquitto::detail {
class RequestTable;
}  // namespace kelmosquitto::detail

// A client that makes requests and waits for their answers: request()
// publishes at QoS 1 and ends in exactly one Reply (Reply.h): the answer of
// a Responder (Responder.h), or a failure that says why none will come.
//
// It owns a reply topic of its own (replyPrefix + "/" + 16 random hex
// digits), recorded in the registry at construction, so that it is
// subscribed again on every connect, to any broker of a DrainingLoop's list.
// Each request carries the reply topic and correlation data unique to it:
// under MQTT 5 as Response Topic and Correlation Data, with a Message Expiry
// of the timeout rounded up to seconds, so that the broker drops a request
// that waited too long; under MQTT 3.1.1 (or after the loop's protocol
// fallback) in a small envelope around the payload (docs/library.md), so
// that the same program works on brokers without MQTT 5. The form follows
// the connection: MQTT 5 where the last CONNACK carried properties, which
// an MQTT 5 broker sends and an MQTT 3.1.1 one cannot; before the first
// CONNACK, the protocol of setProtocol().
//
// Deadlines are kept by one thread of the requester's for all requests. A
// request whose publish the broker acknowledges with reason 16 (no matching
// subscribers) fails at once. A request in flight when the connection is
// lost is sent again after the reconnect (the library keeps QoS 1 messages),
// and its answer is waited for until its timeout; answers that were on
// their way through the lost connection do not come, and the request times
// out. Answers that match no waiting request (a second answer, one after the
// timeout, one for another program) never reach the program; they are
// counted (droppedReplies).
//
// Use: create(), set-up as for any KelMosquitto, a loop (DrainingLoop on a
// thread of the program's), then request() from any thread but a handler's
// when waiting, or with a callback from any thread. A derived class that
// overrides onConnect, onDisconnect or onMessage calls this class's
// version from its own. setTcpNoDelay is on from construction: without it
// one round trip costs tens of milliseconds (Nagle's algorithm).
class Requester : public KelMosquitto {
public:
    explicit Requester(const std::string& replyPrefix = "replies");
    // Every request still waiting ends with ClientGone. Stop the loop first.
    ~Requester() override;

    // Publishes payload on topic as a request; props (MQTT 5) go along with
    // it, and may hold neither a Response Topic nor Correlation Data, which
    // the requester sets (Failed with MOSQ_ERR_INVAL at once); under MQTT
    // 3.1.1 they are left out. The completion ends with the reply at the
    // latest after timeout.
    ReplyCompletion request(const std::string& topic, std::string_view payload,
                            std::chrono::milliseconds timeout);
    ReplyCompletion request(const std::string& topic, std::string_view payload,
                            std::chrono::milliseconds timeout, const PropertyList& props);
    // The callback form: onReply gets the reply once, on the loop's thread
    // for an answer or a publish outcome, on the requester's deadline thread
    // for a timeout, and on the calling thread, before the call returns, for
    // a request that fails at once (returning its code: MOSQ_ERR_NOMEM for
    // the limit, or publish's code). Returns 0 otherwise. onReply may make
    // further requests; it runs with no lock of the requester's held.
    int request(const std::string& topic, std::string_view payload,
                std::chrono::milliseconds timeout, const PropertyList& props, OnReply onReply);

    // Requests waiting for their answer at once; past it request() refuses
    // with LimitReached. Default 10,000. MOSQ_ERR_INVAL for 0.
    int setInFlightLimit(std::size_t limit);
    std::size_t inFlightLimit() const { return m_nInFlightLimit.load(); }
    std::size_t inFlight() const;
    // Answers that matched no waiting request.
    uint64_t droppedReplies() const { return m_nDropped.load(); }
    const std::string& replyTopic() const { return m_strReplyTopic; }

    void onConnect(int rc, int flags, const mosquitto_property* props) override;
    // A disconnect the program asked for (rc 0) ends every waiting request
    // with ClientGone.
    void onDisconnect(int rc, const mosquitto_property* props) override;
    // Answers on the reply topic go to their requests; every other message
    // goes to onOtherMessage.
    void onMessage(const mosquitto_message* message, const mosquitto_property* props) override;
    virtual void onOtherMessage(const mosquitto_message* message, const mosquitto_property* props);

private:
    bool mqtt5() const;
    void takeAnswer(const mosquitto_message* message, const mosquitto_property* props);

    std::shared_ptr<kelmosquitto::detail::RequestTable> m_pTable;
    std::string m_strReplyTopic;
    std::string m_strNonce;  // the first 8 bytes of every correlation data
    std::atomic<uint64_t> m_nNextId{1};
    std::atomic<std::size_t> m_nInFlightLimit{10000};
    std::atomic<uint64_t> m_nDropped{0};
    std::atomic<int> m_nConnectionMqtt5{-1};  // of the last CONNACK; -1 before any
};
