#include "AttemptPolicy.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

namespace kelmosquitto::detail::attemptpolicy {

bool endsTheLibrarysLoop(int rc)
{
    switch (rc) {
    case MOSQ_ERR_NOMEM:
    case MOSQ_ERR_PROTOCOL:
    case MOSQ_ERR_INVAL:
    case MOSQ_ERR_NOT_FOUND:
    case MOSQ_ERR_TLS:
    case MOSQ_ERR_PAYLOAD_SIZE:
    case MOSQ_ERR_NOT_SUPPORTED:
    case MOSQ_ERR_AUTH:
    case MOSQ_ERR_ACL_DENIED:
    case MOSQ_ERR_UNKNOWN:
    case MOSQ_ERR_EAI:
    case MOSQ_ERR_PROXY:
        return true;
    default:
        return false;
    }
}

Decision decide(const AttemptEnd& end)
{
    Decision decision;
    // A refused client certificate looks like a lost connection; no retry
    // mends it, and the handshake is what failed.
    if (end.bCertificateRefused) {
        decision.next = Next::End;
        decision.rcEnd = MOSQ_ERR_TLS;
        return decision;
    }
    // A broker that will not speak MQTT 5 closes before CONNACK, or answers
    // 132 (an MQTT 3.1.1 broker: 1).
    const bool bRefusedMqtt5 = end.bAnswered
                                   ? end.nConnack == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION ||
                                         end.nConnack == CONNACK_REFUSED_PROTOCOL_VERSION
                                   : end.rc == MOSQ_ERR_CONN_LOST;
    if (end.bFallbackOn && bRefusedMqtt5 && !end.bMqtt311Already) {
        decision.next = Next::FallBack;
        return decision;
    }
    decision.bNewRound = end.bHeld;
    const bool bEnds = endsTheLibrarysLoop(end.rc);
    if (end.nBrokers < 2) {
        if (bEnds) {
            decision.next = Next::End;
            decision.rcEnd = end.rc;
            return decision;
        }
        decision.next = Next::Retry;
        decision.bDelay = true;
        decision.bLost = end.nBrokers == 1 && end.bHeld;
        return decision;
    }
    if (end.bHeld) {
        decision.next = Next::Retry;
        decision.bLost = true;
        return decision;
    }
    // A code that would end run() for one broker is that broker's failure
    // here, as long as another one may still answer; not these two, which
    // no other broker mends.
    if (end.rc == MOSQ_ERR_NOMEM || end.rc == MOSQ_ERR_INVAL) {
        decision.next = Next::End;
        decision.rcEnd = end.rc;
        return decision;
    }
    decision.next = Next::NextBroker;
    decision.bEnding = bEnds;
    return decision;
}

bool roundEndsRun(std::size_t nEndingInRound, std::size_t nBrokers)
{
    return nEndingInRound >= nBrokers;
}

Wait reconnectWait(uint64_t delay, uint64_t delayMax, bool bExponential, uint64_t nReconnects,
                   bool bDelay)
{
    Wait wait;
    if (!bDelay) {
        return wait;
    }
    wait.seconds = delay;
    if (delayMax > delay) {
        wait.seconds = bExponential ? delay * (nReconnects + 1) * (nReconnects + 1)
                                    : delay * (nReconnects + 1);
    }
    if (wait.seconds > delayMax) {
        wait.seconds = delayMax;
    } else {
        wait.bCounts = true;
    }
    return wait;
}

}  // namespace kelmosquitto::detail::attemptpolicy
