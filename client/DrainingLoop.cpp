// The draining loop's life and its loop over connections: what it does
// after each one ends (detail/AttemptPolicy.h decides).

#include <kelmosquitto/DrainingLoop.h>

#include "detail/AttemptRound.h"
#include "detail/DrainPass.h"
#include "detail/Failover.h"
#include "detail/LoopLink.h"
#include "detail/LoopSocket.h"

#include <chrono>
#include <exception>

using namespace kelmosquitto;

// AttemptRound is built from *m_pFailover, so the class must declare m_pFailover before m_pRound:
// members are initialised in declaration order, whatever order this list has.
DrainingLoop::DrainingLoop(KelMosquitto& client)
    : m_client(client), m_mosq(client.m_mosq), m_pFailover(std::make_unique<detail::Failover>()),
      m_pRound(std::make_unique<detail::AttemptRound>(*m_pFailover)), m_pLink(std::make_unique<detail::LoopLink>(client, m_bStop))
{
}

DrainingLoop::~DrainingLoop()
{
    if (!m_pLink->bound()) {
        return;
    }
    // A disconnect() made after run() returned may still be queued with no loop to write it;
    // kCloseTimeout bounds the waits for the socket.
    sendRequestedDisconnect();
    m_pLink->unbind();
}

int DrainingLoop::run()
{
    if (m_mosq == nullptr) {
        return MOSQ_ERR_INVAL;
    }
    if (!m_pLink->bound()) {
        return MOSQ_ERR_ERRNO;
    }
    m_pLink->runStarts();
    const int rc = loop();
    detail::drainpass::readAheadOff(m_mosq);
    m_pLink->runEnds(rc);
    const std::exception_ptr failure = m_client.takeHandlerException();
    noteEnd(rc, failure != nullptr);
    // Cleared after noteEnd() has read it and before the rethrow, so that the next run() can
    // start. A stop() made before run() is not cleared on entry: that run ends at loop()'s first
    // check.
    m_bStop.store(false);
    if (failure) {
        std::rethrow_exception(failure);
    }
    return rc;
}

void DrainingLoop::noteEnd(int rc, bool bHandlerThrew)
{
    m_nLastReasonCode = 0;
    // Tested first because a throwing handler also stops the loop: with m_bStop set, the end would
    // otherwise be recorded as Stopped.
    if (bHandlerThrew) {
        m_lastEnd = LoopEnd::HandlerThrew;
    } else if (m_bStop.load()) {
        m_lastEnd = LoopEnd::Stopped;
    } else if (rc != MOSQ_ERR_SUCCESS) {
        m_lastEnd = LoopEnd::Error;
    } else if (m_pLink->disconnectRequested()) {
        m_lastEnd = LoopEnd::Disconnected;
    } else {
        m_lastEnd = LoopEnd::BrokerDisconnect;
        m_nLastReasonCode = m_pLink->lastDisconnectCode();
    }
}

void DrainingLoop::stop()
{
    // Set before wake(): a loop woken first could find the flag still false and go back to its
    // poll.
    m_bStop.store(true);
    m_pLink->cancelClose();
    wake();
}

void DrainingLoop::wake()
{
    m_pLink->wake();
}

int DrainingLoop::loop()
{
    using Clock = std::chrono::steady_clock;
    m_pRound->begin();
    // After a failed connect() the library's loop, too, starts with the
    // reconnect delay; a list is tried at once.
    bool bReconnect = !detail::socketOpen(m_mosq);
    bool bDelay = m_pFailover->size() == 0;
    for (;;) {
        if (m_bStop.load()) {
            return MOSQ_ERR_SUCCESS;
        }
        if (bReconnect) {
            int rcEnd = MOSQ_ERR_SUCCESS;
            if (!reconnectAfterDelay(bDelay, rcEnd)) {
                return rcEnd;
            }
        }
        Served served;
        const int rc = serve(served);
        // Checked before rc, so an error that arrives together with a stop still ends run() with
        // MOSQ_ERR_SUCCESS.
        if (m_bStop.load()) {
            return MOSQ_ERR_SUCCESS;
        }
        // A closed socket with no error is a disconnect: asked for by the
        // program, or a DISCONNECT of the broker's; the library's loop ends
        // on both, for its state then says disconnected.
        if (rc == MOSQ_ERR_SUCCESS) {
            return rc;
        }
        bReconnect = true;
        detail::attemptpolicy::AttemptEnd end;
        end.rc = rc;
        end.bCertificateRefused = m_pLink->certificateRefused();
        end.bAnswered = served.bAnswered;
        end.nConnack = m_pLink->connackRc();
        // upAt counts only together with bUp: before the CONNACK it holds the time serve() began,
        // and a long unanswered attempt would pass for a held connection.
        end.bHeld = served.bUp &&
                    Clock::now() - served.upAt >= detail::AttemptRound::kHeldAfterConnack;
        const detail::AttemptRound::After after = m_pRound->ended(end);
        if (after.bEnd) {
            return after.rcEnd;
        }
        bDelay = after.bDelay;
    }
}

void DrainingLoop::setConnectTimeout(std::chrono::milliseconds timeout)
{
    // Zero and negative values become 1 ms, not "no limit". serve() computes its deadline once, so
    // a change leaves the attempt it is serving alone.
    m_nConnectTimeoutMs.store(std::max<int64_t>(timeout.count(), 1));
}

std::chrono::milliseconds DrainingLoop::connectTimeout() const
{
    return std::chrono::milliseconds(m_nConnectTimeoutMs.load());
}

void DrainingLoop::setBrokers(const BrokerList& brokers)
{
    m_pFailover->setBrokers(brokers);
}

BrokerAddress DrainingLoop::broker() const
{
    return m_pFailover->current();
}

void DrainingLoop::setDeadLinkTimeout(std::chrono::milliseconds silence)
{
    // A negative silence is stored as 0. serve() builds its watch from this value once per
    // connection, so a change reaches the next one.
    m_nDeadLinkMs.store(std::max<int64_t>(silence.count(), 0));
}

std::chrono::milliseconds DrainingLoop::deadLinkTimeout() const
{
    return std::chrono::milliseconds(m_nDeadLinkMs.load());
}

void DrainingLoop::setProtocolFallback(bool bOn)
{
    m_pFailover->setProtocolFallback(bOn);
}
