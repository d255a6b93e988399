#include "GroupMember.h"

#include "Access.h"
#include "Core.h"
#include "DrainPass.h"
#include "GroupCore.h"
#include "GroupThread.h"
#include "LoopLink.h"
#include "LoopSocket.h"

#include <sys/epoll.h>

#include <algorithm>

namespace kelmosquitto::detail {

GroupMember::GroupMember(KelMosquitto& client, const LoopGroup::ClientSettings& settings,
                         GroupThread& thread, uint64_t id)
    : m_client(client), m_mosq(client.m_mosq), m_thread(thread), m_nId(id),
      m_connectTimeout(std::max<std::chrono::milliseconds>(settings.connectTimeout,
                                                           std::chrono::milliseconds(1)))
{
    m_failover.setBrokers(settings.brokers);
    m_failover.setProtocolFallback(settings.bProtocolFallback);
}

GroupMember::~GroupMember() = default;

bool GroupMember::bind()
{
    m_pLink = std::make_unique<LoopLink>(m_client, m_bStop, *this);
    return m_pLink->bound();
}

void GroupMember::wake()
{
    if (m_bWakeQueued.exchange(true)) {
        return;
    }
    // Under the binding's lock, which unbind() takes: a member that is
    // still bound is still owned.
    m_thread.queueWake(shared_from_this());
}

void GroupMember::cancelClose()
{
    m_pLink->cancelClose();
}

void GroupMember::begin()
{
    m_round.begin();
    if (!socketOpen(m_mosq)) {
        // After a failed connect() the library's loop, too, starts with the
        // reconnect delay; a list is tried at once.
        scheduleAttempt(m_failover.size() == 0);
        return;
    }
    enterServing();
}

void GroupMember::service(uint32_t events, bool bContinuation)
{
    if (m_state == State::Gone) {
        return;
    }
    if (m_bStop.load()) {
        finish(MOSQ_ERR_SUCCESS);
        return;
    }
    if (m_state == State::Waiting) {
        // Woken by a publish, the wait goes on for the rest of the delay.
        if (m_pLink->disconnectRequested()) {
            finish(MOSQ_ERR_SUCCESS);
        }
        return;
    }
    if (m_state == State::Serving) {
        pass(events, bContinuation);
        if (m_state != State::Gone && m_bStop.load()) {
            finish(MOSQ_ERR_SUCCESS);
        }
    }
}

void GroupMember::timerDue()
{
    if (m_state == State::Waiting) {
        if (Clock::now() >= m_due) {
            attemptNow();
        } else {
            m_thread.setTimer(*this, m_due);
        }
        return;
    }
    service(0, false);
}

void GroupMember::leave()
{
    m_bLeaving = true;
    finish(MOSQ_ERR_SUCCESS);
}

void GroupMember::scheduleAttempt(bool bDelay)
{
    m_state = State::Waiting;
    m_due = Clock::now() + std::chrono::seconds(m_round.waitSeconds(m_client, bDelay));
    m_thread.setTimer(*this, m_due);
}

void GroupMember::attemptNow()
{
    if (m_bStop.load() || m_pLink->disconnectRequested()) {
        finish(MOSQ_ERR_SUCCESS);
        return;
    }
    // Non-blocking but for the library's name lookup: the rest of the
    // attempt runs in the passes, bounded by the connect timeout.
    const int rc = m_pLink->startAttempt([this] {
        return m_failover.start(m_mosq, m_client.keepalive(), Access::core(m_client).m_nLibraryProtocol);
    });
    if (rc == MOSQ_ERR_SUCCESS) {
        enterServing();
        return;
    }
    // INVAL: nothing to connect to; TLS: a handshake done within the call failed.
    if (rc == MOSQ_ERR_INVAL || rc == MOSQ_ERR_TLS) {
        finish(rc);
        return;
    }
    // Failed at once (a lookup, a refusal on the spot): the next broker.
    scheduleAttempt(!m_failover.rotates() || m_failover.failed());
}

void GroupMember::enterServing()
{
    m_state = State::Serving;
    m_bUp = m_client.m_bConnected.load();
    m_upAt = Clock::now();
    m_bAnswered = false;
    if (!m_bUp) {
        m_pLink->forgetConnack();
    }
    m_deadline = m_upAt + m_connectTimeout;
    m_miscDue = m_upAt + miscInterval();
    watchSocket();
    scheduleServing();
    // A stop in the middle of a pass can leave whole records in the TLS
    // object, which epoll does not see.
    if (drainpass::recordsHeld(m_mosq)) {
        m_thread.readOn(*this);
    }
}

void GroupMember::pass(uint32_t events, bool bContinuation)
{
    const Clock::time_point now = Clock::now();
    if (!m_bUp) {
        // An attempt cannot carry a DISCONNECT before its CONNACK.
        if (m_pLink->disconnectRequested()) {
            connectionEnded(drainpass::endAttempt(m_mosq, *m_pLink, MOSQ_ERR_SUCCESS));
            return;
        }
        if (now >= m_deadline) {
            connectionEnded(drainpass::endAttempt(m_mosq, *m_pLink, MOSQ_ERR_TIMEOUT));
            return;
        }
    }
    SSL* ssl = drainpass::readAheadOn(m_mosq);
    const bool bHandshake = ssl != nullptr && !SSL_is_init_finished(ssl);
    // Once a DISCONNECT is asked for, nothing is read until it is out (see
    // DrainingLoop's serve()).
    const bool bHoldReads = !bHandshake && m_pLink->disconnectRequested();
    bool bMoreToRead = false;
    int rc = MOSQ_ERR_SUCCESS;
    if (bHandshake) {
        if (events != 0 || bContinuation) {
            rc = mosquitto_loop_read(m_mosq, 1);
        }
        SSL* after = sslOf(m_mosq);
        bMoreToRead = after != nullptr && SSL_is_init_finished(after) == 1;
    } else {
        const bool bReadable = bContinuation || (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0;
        if (bReadable && !bHoldReads) {
            rc = drainpass::readAll(m_mosq, m_bStop, *m_pLink, bMoreToRead);
        }
        // A socket watched for room (or for its TCP connect) is written
        // once it has some.
        const bool bTryWrite = (m_nInterest & EPOLLOUT) == 0 || bContinuation ||
                               (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0;
        if (rc == MOSQ_ERR_SUCCESS && socketOpen(m_mosq) && bTryWrite &&
            drainpass::wantsWrite(m_mosq)) {
            rc = drainpass::write(m_mosq, m_pLink->disconnectRequested());
        }
    }
    // The keep-alive counts from CONNACK on.
    if (rc == MOSQ_ERR_SUCCESS && socketOpen(m_mosq) && m_bUp && now >= m_miscDue) {
        rc = mosquitto_loop_misc(m_mosq);
        m_miscDue = now + miscInterval();
    }
    if (m_pLink->connackRc() != -1) {
        m_bAnswered = true;
    }
    if (rc != MOSQ_ERR_SUCCESS || !socketOpen(m_mosq)) {
        // A CONNACK and the loss read in one pass: the connection was up
        // all the same, and the next one must know it.
        if (!m_bUp && m_pLink->connackRc() == 0) {
            drainpass::noteUp(*m_pLink, m_failover, m_bEverUp, "LoopGroup");
        }
        connectionEnded(rc);
        return;
    }
    if (!m_bUp && m_client.m_bConnected.load() && m_pLink->connackRc() == 0) {
        m_bUp = true;
        m_upAt = Clock::now();
        m_miscDue = m_upAt + miscInterval();
        drainpass::noteUp(*m_pLink, m_failover, m_bEverUp, "LoopGroup");
    }
    const uint32_t interest = (bHoldReads ? 0u : static_cast<uint32_t>(EPOLLIN)) |
                              (drainpass::wantsWrite(m_mosq) ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    const int sock = mosquitto_socket(m_mosq);
    if (sock != m_nSock) {
        unwatchSocket();
        watchSocket();
    } else if (interest != m_nInterest) {
        m_nInterest = interest;
        m_thread.modify(*this, m_nSock, m_nInterest);
    }
    scheduleServing();
    if (bMoreToRead) {
        m_thread.readOn(*this);
    }
}

void GroupMember::connectionEnded(int rc)
{
    unwatchSocket();
    if (m_state == State::Gone) {
        return;
    }
    // A closed socket with no error is a disconnect: the program's, or a
    // DISCONNECT of the broker's; the library's loop ends on both.
    if (m_bStop.load() || rc == MOSQ_ERR_SUCCESS) {
        finish(MOSQ_ERR_SUCCESS);
        return;
    }
    attemptpolicy::AttemptEnd end;
    end.rc = rc;
    end.bCertificateRefused = m_pLink->certificateRefused();
    end.bAnswered = m_bAnswered;
    end.nConnack = m_pLink->connackRc();
    end.bHeld = m_bUp && Clock::now() - m_upAt >= AttemptRound::kHeldAfterConnack;
    const AttemptRound::After after = m_round.ended(end);
    if (after.bEnd) {
        finish(after.rcEnd);
        return;
    }
    scheduleAttempt(after.bDelay);
}

void GroupMember::finish(int rc)
{
    if (m_state == State::Gone) {
        return;
    }
    m_state = State::Gone;
    unwatchSocket();
    m_thread.clearTimer(*this);
    drainpass::readAheadOff(m_mosq);
    LoopGroup::Ended ended;
    ended.rc = rc;
    ended.failure = m_client.takeHandlerException();
    if (ended.failure) {
        ended.end = LoopEnd::HandlerThrew;
        if (!m_thread.core().hasOnEnd()) {
            m_pLink->reportLog(MOSQ_LOG_ERR,
                               m_pLink->handlerFailureText() + "; the client leaves its LoopGroup");
        }
    } else if (m_bLeaving || m_bStop.load()) {
        ended.end = LoopEnd::Stopped;
    } else if (rc != MOSQ_ERR_SUCCESS) {
        ended.end = LoopEnd::Error;
    } else if (m_pLink->disconnectRequested()) {
        ended.end = LoopEnd::Disconnected;
    } else {
        ended.end = LoopEnd::BrokerDisconnect;
        ended.reasonCode = m_pLink->lastDisconnectCode();
    }
    m_pLink->runEnds(rc);
    m_pLink->unbind();
    // Kept alive by the caller's reference until this step returns.
    const std::shared_ptr<GroupMember> self = shared_from_this();
    m_thread.retire(*this);
    m_thread.core().ended(*this, ended);
}

void GroupMember::watchSocket()
{
    m_nSock = mosquitto_socket(m_mosq);
    if (m_nSock < 0) {
        return;
    }
    m_nInterest = EPOLLIN | (drainpass::wantsWrite(m_mosq) ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    m_thread.watch(*this, m_nSock, m_nInterest);
}

void GroupMember::unwatchSocket()
{
    if (m_nSock >= 0) {
        // A socket the library has closed left the set with its close, and
        // its number may be another thread's socket by now.
        if (mosquitto_socket(m_mosq) == m_nSock) {
            m_thread.unwatch(m_nSock);
        }
        m_nSock = -1;
        m_nInterest = 0;
    }
}

void GroupMember::scheduleServing()
{
    if (!m_bUp) {
        m_thread.setTimer(*this, m_deadline);
    } else if (m_client.keepalive() > 0) {
        m_thread.setTimer(*this, m_miscDue);
    } else {
        m_thread.clearTimer(*this);
    }
}

std::chrono::milliseconds GroupMember::miscInterval() const
{
    return drainpass::keepAliveWork(m_client.keepalive());
}

}  // namespace kelmosquitto::detail
