#pragma once

namespace kelmosquitto::detail {

// What a client tells the one part attached to it from outside (an outbox):
// an accepted CONNACK, and its destruction, after which the part must not
// use the client. connackAccepted comes on the loop's thread inside the
// library's callback: it only wakes a thread of the part's own.
class ClientWatcher {
public:
    virtual ~ClientWatcher() = default;
    virtual void connackAccepted() = 0;
    virtual void clientGone() = 0;
};

}  // namespace kelmosquitto::detail
