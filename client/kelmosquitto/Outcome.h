#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

// How an operation that went to the broker ended: publish, subscribe,
// unsubscribe, connect or disconnect. Each operation made with a completion
// (KelMosquitto's ...WithOutcome calls) gets exactly one.
struct Outcome {
    enum class Status {
        Succeeded,  // the broker took it; code is its reason code (0, or e.g. 16 under MQTT 5)
        Refused,    // the broker said no; code is its reason code (128 or more, or a CONNACK code)
        Failed,     // it will never be confirmed; cause and reason say why
    };
    enum class Cause {
        Broker,              // Succeeded and Refused: the broker's answer
        Library,             // code is the library's MOSQ_ERR_* code
        QueueLimit,          // publish: the client holds its queue limit (MOSQ_ERR_NOMEM)
        Disconnected,        // disconnect() before the broker answered (MOSQ_ERR_NO_CONN)
        Destroyed,           // the client was destroyed first (MOSQ_ERR_NO_CONN)
        HostNameCheck,       // connect: the broker's certificate does not name the host (MOSQ_ERR_TLS)
        CertificateRefused,  // connect: the broker refused the client certificate (MOSQ_ERR_TLS)
        TimedOut,            // connect: no answer in time; disconnect: the DISCONNECT could not
                             // be written in time (MOSQ_ERR_TIMEOUT)
        InHandler,           // a wait made from a handler, where it would hold the loop (MOSQ_ERR_INVAL)
        Store,               // publish: an Outbox could not write it to its file (MOSQ_ERR_ERRNO)
    };

    Status status = Status::Failed;
    Cause cause = Cause::Library;
    int code = 0;
    std::string reason;          // one readable line
    std::vector<int> granted;    // subscribe: the broker's code for each filter

    bool succeeded() const { return status == Status::Succeeded; }

    // A Failed outcome.
    static Outcome failure(Cause cause, int code, std::string reason)
    {
        Outcome outcome;
        outcome.cause = cause;
        outcome.code = code;
        outcome.reason = std::move(reason);
        return outcome;
    }
};

// The callback form of a completion: called once with the outcome.
using OnOutcome = std::function<void(const Outcome&)>;
