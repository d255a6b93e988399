#pragma once

#include <cstddef>
#include <cstdint>

namespace kelmosquitto::detail {

// What a DrainingLoop does after a connection or an attempt ended with an
// error, and how long it waits before the next attempt: plain functions of
// what the loop saw, so that each case can be checked on its own.
namespace attemptpolicy {

// Whether rc ends mosquitto_loop_forever instead of a reconnect.
bool endsTheLibrarysLoop(int rc);

// What the loop saw of the connection or attempt that ended with rc.
struct AttemptEnd {
    int rc = 0;
    bool bCertificateRefused = false;  // no retry mends that
    bool bAnswered = false;            // a CONNACK came
    int nConnack = -1;                 // its code
    bool bHeld = false;                // up for a second or more after its CONNACK
    bool bFallbackOn = false;          // setProtocolFallback(true)
    bool bMqtt311Already = false;      // the broker's attempts use MQTT 3.1.1 already
    std::size_t nBrokers = 0;          // of the list; 0 without one
};

enum class Next {
    End,         // run() returns rcEnd
    FallBack,    // the same broker at once with MQTT 3.1.1
    Retry,       // another attempt, after the delay when bDelay
    NextBroker,  // the list's next broker; the delay only after a failed round
};

struct Decision {
    Next next = Next::Retry;
    int rcEnd = 0;
    bool bDelay = false;
    bool bNewRound = false;  // the connection held: the delays and the round start afresh
    bool bLost = false;      // the list's rotation is told of a connection that held
    bool bEnding = false;    // NextBroker: the code would end run() for one broker
};

Decision decide(const AttemptEnd& end);
// After a round of the list failed: whether every broker of it ended its
// attempt with a code that ends run() for one broker.
bool roundEndsRun(std::size_t nEndingInRound, std::size_t nBrokers);

// The wait before the next attempt, as mosquitto_loop_forever computes it
// from the reconnect delay (delay, delayMax, exponential growth) and the
// reconnects counted so far; none when not bDelay. bCounts: the wait counts
// as one more reconnect (it does not once it reaches delayMax).
struct Wait {
    uint64_t seconds = 0;
    bool bCounts = false;
};
Wait reconnectWait(uint64_t delay, uint64_t delayMax, bool bExponential, uint64_t nReconnects,
                   bool bDelay);

}  // namespace attemptpolicy

}  // namespace kelmosquitto::detail
