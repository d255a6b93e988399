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
// publishes at QoS 1 and ends in exactly one Reply, a Responder's answer or
// why none will come. It owns a reply topic (in the registry, so it
// survives reconnects and failover), correlation data per request, the
// deadlines (one thread for all) and a limit in flight, and drops answers
// that match no waiting request. MQTT 5 properties where the connection
// uses MQTT 5, else (MQTT 3.1.1, also after a DrainingLoop's protocol
// fallback) an envelope in the payload (docs/library.md).
// TCP_NODELAY is on. An override of onConnect, onDisconnect or onMessage
// calls this class's version; stop the loop before destruction.
class Requester : public KelMosquitto {
public:
    explicit Requester(const std::string& replyPrefix = "replies");
    // Every request still waiting ends with ClientGone.
    ~Requester() override;

    // A request on topic, ended by its timeout at the latest. props (MQTT 5
    // only) may not hold a Response Topic or Correlation Data, and the reply
    // topic may not be longer than 65,535 bytes: INVAL at once.
    ReplyCompletion request(const std::string& topic, std::string_view payload,
                            std::chrono::milliseconds timeout);
    ReplyCompletion request(const std::string& topic, std::string_view payload,
                            std::chrono::milliseconds timeout, const PropertyList& props);
    // onReply gets the reply once, with no lock held: on the loop's thread,
    // the deadline thread, or this one before the call returns a failure's
    // code (MOSQ_ERR_NOMEM for the limit).
    int request(const std::string& topic, std::string_view payload,
                std::chrono::milliseconds timeout, const PropertyList& props, OnReply onReply);

    // Requests waiting at once (10,000); past it LimitReached. INVAL for 0.
    int setInFlightLimit(std::size_t limit);
    std::size_t inFlightLimit() const { return m_nInFlightLimit.load(); }
    std::size_t inFlight() const;
    // Answers that matched no waiting request.
    uint64_t droppedReplies() const { return m_nDropped.load(); }
    const std::string& replyTopic() const { return m_strReplyTopic; }

    void onConnect(int rc, int flags, const mosquitto_property* props) override;
    // A requested disconnect (rc 0) ends every waiting request: ClientGone.
    void onDisconnect(int rc, const mosquitto_property* props) override;
    // Answers go to their requests, other messages to onOtherMessage.
    void onMessage(const mosquitto_message* message, const mosquitto_property* props) override;
    virtual void onOtherMessage(const mosquitto_message* message, const mosquitto_property* props);

private:
    bool mqtt5() const;
    bool libraryMqtt5() const;
    void takeAnswer(const mosquitto_message* message, const mosquitto_property* props);

    std::shared_ptr<kelmosquitto::detail::RequestTable> m_pTable;
    std::string m_strReplyTopic;
    std::string m_strNonce;  // the first 8 bytes of every correlation data
    std::atomic<uint64_t> m_nNextId{1};
    std::atomic<std::size_t> m_nInFlightLimit{10000};
    std::atomic<uint64_t> m_nDropped{0};
    std::atomic<int> m_nConnectionMqtt5{-1};  // of the last CONNACK; -1 before any
};
