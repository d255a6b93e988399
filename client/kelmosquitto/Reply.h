#pragma once

#include <kelmosquitto/PropertyList.h>

#include <functional>
#include <string>
#include <utility>

// How a request of a Requester ended (Requester.h): the responder's answer,
// or the one failure that says why no answer will come. Each request gets
// exactly one.
struct Reply {
    enum class Status {
        Answered,       // payload, properties and error hold the responder's answer
        TimedOut,       // no answer within the request's timeout
        NoSubscribers,  // MQTT 5: the broker has no subscriber for the request (PUBACK 16)
        Refused,        // the broker refused the request's publish; code is its reason code
        Failed,         // the publish failed (code is the library's MOSQ_ERR_*; reason says why)
        LimitReached,   // the requester holds its limit of requests in flight; nothing was sent
        ClientGone,     // the program disconnected or destroyed the requester first
    };

    Status status = Status::Failed;
    int code = 0;
    std::string reason;  // one readable line for every status but Answered
    std::string payload;
    PropertyList properties;  // of the answer, MQTT 5 only (its correlation data included)
    // The responder's error, when its handler failed (it threw, or let the
    // request go unanswered); empty for a plain answer.
    std::string error;

    bool answered() const { return status == Status::Answered; }
    // Answered, and without a responder's error.
    bool succeeded() const { return answered() && error.empty(); }

    // A reply that is no answer: status, code and reason.
    static Reply failure(Status status, int code, std::string reason)
    {
        Reply reply;
        reply.status = status;
        reply.code = code;
        reply.reason = std::move(reason);
        return reply;
    }
};

// The callback form: called once with the reply.
using OnReply = std::function<void(const Reply&)>;
