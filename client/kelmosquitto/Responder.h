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

// A client that answers Requesters: it subscribes to a request filter (a
// registry record: "$share/GROUP/FILTER" where the broker has shared
// subscriptions, the filter itself under MQTT 3.1.1), hands each request
// to a handler and publishes its Answer at QoS 1 to the reply topic with
// the correlation data, in the request's form (MQTT 5 or the envelope).
// A handler that throws answers with the error; requests without a reply
// topic (counted) or past their expiry are not answered (docs/library.md).
// TCP_NODELAY is on. An override of onConnect or onMessage calls this
// class's version; stop the loop before destruction.
class Responder : public KelMosquitto {
public:
    using Handler = std::function<void(const IncomingRequest& request, Answer answer)>;

    // group empty: no shared subscription. filterStatus(): addSubscription's code.
    Responder(const std::string& filter, const std::string& group, Handler handler);
    // Answers kept beyond this object send nothing.
    ~Responder() override;

    int filterStatus() const { return m_nFilterStatus; }
    uint64_t unanswerable() const { return m_nUnanswerable.load(); }

    void onConnect(int rc, int flags, const mosquitto_property* props) override;
    // Requests go to the handler, other messages to onOtherMessage.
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
