// The draining loop's service of one connection: its reads, writes and
// keep-alive, the end of an attempt that takes too long, and the
// DISCONNECT that a disconnect() after run() leaves to send.

#include <kelmosquitto/DrainingLoop.h>

#include "detail/DeadLinkWatch.h"
#include "detail/DrainPass.h"
#include "detail/LinkProbe.h"
#include "detail/Failover.h"
#include "detail/LoopLink.h"
#include "detail/LoopSocket.h"

#include <openssl/ssl.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

using namespace kelmosquitto;

namespace {

// What the loop reads while the broker reads nothing of its own (the socket
// takes no write, or the broker's receive window is shut), before it stops
// reading until the broker does: each QoS 1 or 2 message read queues an
// acknowledgement, which the library keeps until the socket takes it, and a
// QoS 2 message stays with the library until its PUBREL, so a broker that
// floods and reads nothing would grow the client without bound. A MiB of
// 25-byte messages is about 40,000 of them, some 5 MB of the library's
// (QoS 2: 12 MB); a broker that reads at all opens its window long before.
constexpr long kReadWhileStuck = 1024 * 1024;
// How often paused reads look whether the broker reads again.
constexpr int kPausedRecheckMs = 10;
// How often a dead-link watch looks, at most, as a share of its timeout.
constexpr int kWatchChecksPerTimeout = 8;

using Clock = std::chrono::steady_clock;

// Bytes the kernel holds for a read of the socket.
int bytesToRead(int sock)
{
    int count = 0;
    return ioctl(sock, FIONREAD, &count) == 0 ? count : 0;
}

}  // namespace

int DrainingLoop::serve(Served& served)
{
    // A stop in the middle of a pass can leave whole records in the TLS
    // object, which poll does not see: a later run() reads them first.
    bool bMoreToRead = detail::drainpass::recordsHeld(m_mosq);
    served.bUp = m_client.m_bConnected.load();
    served.upAt = Clock::now();
    if (!served.bUp) {
        m_pLink->forgetConnack();
    }
    const Clock::time_point deadline = Clock::now() + connectTimeout();
    // The socket took none of the loop's writes at its last wait, what was
    // read since, and whether reading waits for it to take them.
    bool bStuck = false;
    long nReadWhileStuck = 0;
    bool bPaused = false;
    detail::DeadLinkWatch watch(deadLinkTimeout(), Clock::now());
    detail::LinkProbe& probe = m_pLink->probe();
    probe.forget();
    const int watchMs = std::max(1, static_cast<int>(deadLinkTimeout().count() / kWatchChecksPerTimeout));
    for (;;) {
        if (m_bStop.load()) {
            return MOSQ_ERR_SUCCESS;
        }
        // Idle, the loop wakes for the keep-alive work alone, not every
        // second as the library's loop does.
        int waitMs = static_cast<int>(
            std::min<long long>(detail::drainpass::keepAliveWork(m_client.keepalive()).count(),
                                INT32_MAX));
        if (!served.bUp) {
            // An attempt cannot carry a DISCONNECT before its CONNACK.
            if (m_pLink->disconnectRequested()) {
                return detail::drainpass::endAttempt(m_mosq, *m_pLink, MOSQ_ERR_SUCCESS);
            }
            const Clock::time_point now = Clock::now();
            if (now >= deadline) {
                return detail::drainpass::endAttempt(m_mosq, *m_pLink, MOSQ_ERR_TIMEOUT);
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            waitMs = static_cast<int>(std::min<long long>(left, INT32_MAX));
        } else if (watch.on()) {
            waitMs = std::min(waitMs, watchMs);
        }
        const int sock = mosquitto_socket(m_mosq);
        SSL* ssl = detail::drainpass::readAheadOn(m_mosq);
        const bool bHandshake = ssl != nullptr && !SSL_is_init_finished(ssl);
        const bool bWantWrite = detail::drainpass::wantsWrite(m_mosq);
        // Once a DISCONNECT is asked for, nothing is read until it is out:
        // the library takes a PUBLISH read before that as a protocol error
        // and closes without it, dropping the acknowledgements queued.
        const bool bHoldReads = !bHandshake && m_pLink->disconnectRequested();
        if (bHoldReads) {
            bMoreToRead = false;
            // A broker that reads nothing would keep the DISCONNECT behind
            // a full socket until the keep-alive: the disconnect gives up
            // at its bound, and the write below then ends the connection.
            if (served.bUp) {
                m_pLink->giveUpDisconnect();
                waitMs = std::min(waitMs, m_pLink->disconnectLeftMs() + 1);
            }
        }
        if (bPaused) {
            bMoreToRead = false;
            // Nothing in the poll tells when the broker's window opens again:
            // look often, rather than at the keep-alive's pace.
            waitMs = std::min(waitMs, kPausedRecheckMs);
        }
        const bool bPollForWrite = bWantWrite && !bMoreToRead;
        short ready = POLLIN;
        if (!bMoreToRead) {
            const short readEvents = bHoldReads || bPaused ? 0 : POLLIN;
            pollfd fds[2] = {{sock, static_cast<short>(readEvents | (bWantWrite ? POLLOUT : 0)), 0},
                             {m_pLink->wakeFd(), POLLIN, 0}};
            const int count = poll(fds, 2, waitMs);
            if (count < 0 && errno != EINTR) {
                return MOSQ_ERR_ERRNO;
            }
            if (count > 0 && (fds[1].revents & POLLIN) != 0) {
                m_pLink->emptyWake();
            }
            ready = count > 0 ? fds[0].revents : 0;
        }
        bMoreToRead = false;
        const bool bReadable = (ready & (POLLIN | POLLHUP | POLLERR)) != 0;
        int rc = MOSQ_ERR_SUCCESS;
        if (bHandshake) {
            // The library goes on with the TLS handshake in its read call.
            if (ready != 0) {
                rc = mosquitto_loop_read(m_mosq, 1);
            }
            // Once done, records may already wait in the TLS object, and
            // CONNECT waits to go out. A failed handshake freed the object.
            SSL* after = detail::sslOf(m_mosq);
            bMoreToRead = after != nullptr && SSL_is_init_finished(after) == 1;
        } else {
            if (bReadable && !bHoldReads && !bPaused) {
                const int nBefore = bytesToRead(sock);
                rc = detail::drainpass::readAll(m_mosq, m_bStop, *m_pLink, bMoreToRead);
                if (watch.on()) {
                    watch.noteRead(Clock::now());
                }
                if (bStuck && detail::socketOpen(m_mosq)) {
                    nReadWhileStuck += std::max(0, nBefore - bytesToRead(sock));
                    bPaused = nReadWhileStuck > kReadWhileStuck;
                    if (bPaused) {
                        m_pLink->reportLog(MOSQ_LOG_NOTICE,
                                           "DrainingLoop: the broker reads none of the "
                                           "acknowledgements; reading waits until it does");
                    }
                }
            }
            // A packet queued since the wait (by a handler, or by another
            // thread's call that woke it) goes out now; one that waited for
            // room goes out when the socket has it. Until its TCP connect is
            // done, the socket has none.
            // A broken socket fails the write, which closes it: with reads
            // held, nothing else would.
            const bool bTryWrite =
                !bPollForWrite || (ready & (POLLOUT | POLLERR | POLLHUP)) != 0;
            if (rc == MOSQ_ERR_SUCCESS && detail::socketOpen(m_mosq) && bTryWrite &&
                detail::drainpass::wantsWrite(m_mosq)) {
                rc = detail::drainpass::write(m_mosq, m_pLink->disconnectRequested());
            }
            // The broker reads nothing of ours: what is left unwritten waits
            // for a socket that takes nothing, or its receive window is shut.
            bStuck = rc == MOSQ_ERR_SUCCESS && detail::socketOpen(m_mosq) &&
                     ((detail::drainpass::wantsWrite(m_mosq) && !detail::writable(sock)) ||
                      detail::peerWindowShut(sock));
            if (!bStuck) {
                nReadWhileStuck = 0;
                bPaused = false;
            }
        }
        // The keep-alive counts from CONNACK on: before it the connect
        // timeout bounds the attempt, and the library would count the
        // attempt's time against the new connection.
        if (rc == MOSQ_ERR_SUCCESS && detail::socketOpen(m_mosq) && served.bUp) {
            rc = mosquitto_loop_misc(m_mosq);
        }
        if (m_pLink->connackRc() != -1) {
            served.bAnswered = true;
        }
        if (rc != MOSQ_ERR_SUCCESS || !detail::socketOpen(m_mosq)) {
            // A CONNACK and the loss read in one pass: the connection was up
            // all the same, and the next one must know it.
            if (!served.bUp && m_pLink->connackRc() == 0) {
                detail::drainpass::noteUp(*m_pLink, *m_pFailover, m_bEverUp, "DrainingLoop");
            }
            return rc;
        }
        if (!served.bUp && m_client.m_bConnected.load() && m_pLink->connackRc() == 0) {
            served.bUp = true;
            served.upAt = Clock::now();
            watch.noteRead(served.upAt);
            detail::drainpass::noteUp(*m_pLink, *m_pFailover, m_bEverUp, "DrainingLoop");
        }
        // Silent while an acknowledgement is awaited: the broker is frozen or
        // the link drops everything; the keep-alive would take far longer.
        // Not during an orderly close, which reads nothing and has its own bound.
        // Off (the default), it costs neither the operations' lock nor the clock.
        // A connection that awaits nothing is probed: a responder between
        // answers would else wait for its keep-alive.
        if (served.bUp && watch.on() && !m_pLink->disconnectRequested()) {
            const Clock::time_point now = Clock::now();
            const bool bAwaiting = m_pLink->awaitingAnswers();
            // One the library refuses leaves the link to the keep-alive.
            if (!bAwaiting && watch.probeDue(now)) {
                probe.send(m_mosq);
            }
            if (watch.dead(bAwaiting || probe.out(), now)) {
                return detail::drainpass::endAttempt(m_mosq, *m_pLink, MOSQ_ERR_KEEPALIVE);
            }
        }
        // The library starts its delays afresh once a CONNECT is accepted
        // and holds (see loop()).
    }
}

void DrainingLoop::sendRequestedDisconnect()
{
    // Without a loop a queued DISCONNECT would never go out, and the
    // client's destruction would cut the connection instead.
    // A TLS handshake under way would need this loop's reads to go on.
    SSL* ssl = detail::sslOf(m_mosq);
    if (!m_pLink->disconnectRequested() || !detail::socketOpen(m_mosq) ||
        (ssl != nullptr && SSL_is_init_finished(ssl) != 1)) {
        return;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + KelMosquitto::kCloseTimeout;
    // The library closes the socket once the DISCONNECT is written, and the
    // disconnect callback waits there for the broker's close.
    while (detail::socketOpen(m_mosq) && detail::drainpass::wantsWrite(m_mosq)) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd fd{mosquitto_socket(m_mosq), POLLOUT, 0};
        if (left <= 0 || (poll(&fd, 1, static_cast<int>(left)) < 0 && errno != EINTR) ||
            detail::drainpass::write(m_mosq, true) != MOSQ_ERR_SUCCESS) {
            return;
        }
    }
}
