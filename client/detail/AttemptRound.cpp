/*
 * Turns the end of one connection or attempt into the loop's next step. ended() fills in the
 * broker list's part, asks the policy and applies its answer to the Failover; the bDelay it
 * returns goes to waitSeconds(), which shares the reconnect count with it.
 */
#include "AttemptRound.h"

#include "Failover.h"

#include <kelmosquitto/KelMosquitto.h>

#include <algorithm>

namespace kelmosquitto::detail {

void AttemptRound::begin()
{
    m_nReconnects = 0;
    m_nEndingInRound = 0;
}

AttemptRound::After AttemptRound::ended(attemptpolicy::AttemptEnd end)
{
    namespace policy = attemptpolicy;
    end.bFallbackOn = m_failover.protocolFallback();
    end.bMqtt311Already = m_failover.isMqtt311();
    end.nBrokers = m_failover.size();
    const policy::Decision decision = policy::decide(end);
    if (decision.bNewRound) {
        m_nReconnects = 0;
        m_nEndingInRound = 0;
    }
    After after;
    switch (decision.next) {
    case policy::Next::End:
        after.bEnd = true;
        after.rcEnd = decision.rcEnd;
        break;
    case policy::Next::FallBack:
        m_failover.fallBack();
        break;
    case policy::Next::Retry:
        if (decision.bLost) {
            m_failover.lost();
        }
        after.bDelay = decision.bDelay;
        break;
    case policy::Next::NextBroker:
        if (decision.bEnding) {
            ++m_nEndingInRound;
        }
        after.bDelay = m_failover.failed();
        if (after.bDelay) {
            // With three brokers, three ending codes in the round end the run with the last one's
            // code; two do not.
            if (policy::roundEndsRun(m_nEndingInRound, end.nBrokers)) {
                after.bEnd = true;
                after.rcEnd = end.rc;
            }
            m_nEndingInRound = 0;
        }
        break;
    }
    return after;
}

uint64_t AttemptRound::waitSeconds(const KelMosquitto& client, bool bDelay)
{
    // The floor of 1 also keeps a negative setting from becoming a huge unsigned delay.
    const uint64_t delay = static_cast<uint32_t>(std::max(client.reconnectDelay(), 1));
    // Linear growth from 2 with a maximum of 5 waits 2, 4, 5, 5: a capped wait leaves the count
    // alone.
    const attemptpolicy::Wait wait = attemptpolicy::reconnectWait(
        delay, client.reconnectDelayMax(), client.exponentialBackoff(), m_nReconnects, bDelay);
    if (wait.bCounts) {
        ++m_nReconnects;
    }
    return wait.seconds;
}

}  // namespace kelmosquitto::detail
