// The draining loop's way to its next attempt: the reconnect delay, the
// bounded name lookup, and the start of a non-blocking connect.

#include <kelmosquitto/DrainingLoop.h>

#include "detail/Access.h"
#include "detail/AttemptRound.h"
#include "detail/BoundedLookup.h"
#include "detail/Failover.h"
#include "detail/LoopLink.h"

#include <algorithm>
#include <chrono>

using namespace kelmosquitto;

namespace {

// The longest single wait of the delay: a stop or a disconnect() also wakes it.
constexpr int kLongestWaitMs = 60000;

using Clock = std::chrono::steady_clock;

}  // namespace

bool DrainingLoop::reconnectAfterDelay(bool bDelay, int& rcEnd)
{
    for (;;) {
        const Clock::time_point deadline =
            Clock::now() + std::chrono::seconds(m_pRound->waitSeconds(m_client, bDelay));
        for (;;) {
            if (m_bStop.load() || m_pLink->disconnectRequested()) {
                rcEnd = MOSQ_ERR_SUCCESS;
                return false;
            }
            const Clock::time_point now = Clock::now();
            if (now >= deadline) {
                break;
            }
            // Woken by a publish, the wait goes on for the rest of the delay.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            if (!m_pLink->waitForWake(static_cast<int>(std::min<long long>(left, kLongestWaitMs)))) {
                rcEnd = MOSQ_ERR_ERRNO;
                return false;
            }
        }
        // The name is looked up first within the connect timeout, so that a
        // resolver that does not answer holds neither the loop nor a stop;
        // the library then looks it up again, from the answer just given,
        // and keeps the name for its TLS host check.
        const BrokerAddress broker = m_pFailover->current();
        if (!broker.host.empty()) {
            const detail::boundedlookup::Result found = detail::boundedlookup::lookUp(
                broker.host, Clock::now() + connectTimeout(), [this] {
                    return m_bStop.load() || m_pLink->disconnectRequested();
                });
            if (found == detail::boundedlookup::Result::Stopped) {
                rcEnd = MOSQ_ERR_SUCCESS;
                return false;
            }
            if (found == detail::boundedlookup::Result::TimedOut) {
                m_pLink->reportDisconnect(MOSQ_ERR_TIMEOUT, false);
                bDelay = !m_pFailover->rotates() || m_pFailover->failed();
                continue;
            }
        }
        // Non-blocking but for the name lookup: the rest of the attempt
        // runs in serve(), bounded by the connect timeout.
        int rc = MOSQ_ERR_SUCCESS;
        rc = m_pLink->startAttempt(
            [this] {
                return m_pFailover->start(m_mosq, m_client.keepalive(),
                                          detail::Access::core(m_client).m_nLibraryProtocol);
            });
        if (rc == MOSQ_ERR_SUCCESS) {
            return true;
        }
        // A handshake done within the call and failed ends run() as one
        // that fails in the loop does.
        if (rc == MOSQ_ERR_INVAL || rc == MOSQ_ERR_TLS) {
            // INVAL: no host: connect() was never called, or refused its arguments.
            rcEnd = rc;
            return false;
        }
        // Failed at once (a lookup, a refusal on the spot): the next broker.
        bDelay = !m_pFailover->rotates() || m_pFailover->failed();
    }
}
