#include <kelmosquitto/DrainingLoop.h>

#include "BoundedLookup.h"
#include "Failover.h"

#include <openssl/ssl.h>

#include <mqtt_protocol.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <string>
#include <thread>

namespace {

// The library's loop wakes at least this often for its keep-alive work.
constexpr int kMiscIntervalMs = 1000;
// Reads in one pass before the loop writes and runs the keep-alive work;
// under a flood it then reads on without waiting.
constexpr int kReadsPerPass = 1024;
// A connection that ends sooner after its CONNACK was refused in effect.
constexpr std::chrono::seconds kHeldAfterConnack{1};

using Clock = std::chrono::steady_clock;

// The codes that end mosquitto_loop_forever instead of a reconnect.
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

SSL* sslOf(mosquitto* mosq)
{
    return static_cast<SSL*>(mosquitto_ssl_get(mosq));
}

bool socketOpen(mosquitto* mosq)
{
    return mosquitto_socket(mosq) >= 0;
}

// Bytes the kernel holds for a read of the socket.
bool socketHasData(int sock)
{
    int count = 0;
    return ioctl(sock, FIONREAD, &count) == 0 && count > 0;
}

}  // namespace

DrainingLoop::DrainingLoop(KelMosquitto& client)
    : m_client(client), m_mosq(client.m_mosq), m_pFailover(std::make_unique<Failover>())
{
    if (m_mosq == nullptr) {
        return;
    }
    m_nWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_nWakeFd < 0) {
        return;
    }
    mosquitto_threaded_set(m_mosq, true);
    std::lock_guard<std::mutex> lock(m_client.m_wakeMutex);
    m_client.m_nWakeFd = m_nWakeFd;
    m_client.m_pBoundLoop = this;
    m_client.m_bWakeBound.store(true, std::memory_order_release);
}

DrainingLoop::~DrainingLoop()
{
    if (m_nWakeFd < 0) {
        return;
    }
    sendRequestedDisconnect();
    {
        std::lock_guard<std::mutex> lock(m_client.m_wakeMutex);
        m_client.m_bWakeBound.store(false);
        m_client.m_nWakeFd = -1;
        m_client.m_pBoundLoop = nullptr;
    }
    mosquitto_threaded_set(m_mosq, false);
    close(m_nWakeFd);
}

int DrainingLoop::run()
{
    if (m_mosq == nullptr) {
        return MOSQ_ERR_INVAL;
    }
    if (m_nWakeFd < 0) {
        return MOSQ_ERR_ERRNO;
    }
    m_client.m_loopThread.store(std::this_thread::get_id());
    const int rc = loop();
    m_client.noteLoopEnd(rc);
    readAheadOff();
    m_client.m_loopThread.store(std::thread::id());
    const std::exception_ptr failure = m_client.takeHandlerException();
    noteEnd(rc, failure != nullptr);
    m_bStop.store(false);
    if (failure) {
        std::rethrow_exception(failure);
    }
    return rc;
}

void DrainingLoop::noteEnd(int rc, bool bHandlerThrew)
{
    m_nLastReasonCode = 0;
    if (bHandlerThrew) {
        m_lastEnd = LoopEnd::HandlerThrew;
    } else if (m_bStop.load()) {
        m_lastEnd = LoopEnd::Stopped;
    } else if (rc != MOSQ_ERR_SUCCESS) {
        m_lastEnd = LoopEnd::Error;
    } else if (m_client.m_bDisconnectRequested.load()) {
        m_lastEnd = LoopEnd::Disconnected;
    } else {
        m_lastEnd = LoopEnd::BrokerDisconnect;
        m_nLastReasonCode = m_client.m_nDisconnectCode.load();
    }
}

void DrainingLoop::stop()
{
    m_bStop.store(true);
    m_client.m_closing.cancel();
    wake();
}

void DrainingLoop::wake()
{
    if (m_nWakeFd >= 0) {
        const uint64_t one = 1;
        // A full counter wakes the loop as well.
        if (::write(m_nWakeFd, &one, sizeof one) < 0) {
        }
    }
}

int DrainingLoop::loop()
{
    m_nReconnects = 0;
    // After a failed connect() the library's loop, too, starts with the
    // reconnect delay; a list is tried at once.
    bool bReconnect = !socketOpen(m_mosq);
    bool bDelay = m_pFailover->size() == 0;
    // Attempts of this round that ended with a code that ends run() for one broker.
    std::size_t nEndingInRound = 0;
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
        if (m_bStop.load()) {
            return MOSQ_ERR_SUCCESS;
        }
        // A closed socket with no error is a disconnect: asked for by the
        // program, or a DISCONNECT of the broker's; the library's loop ends
        // on both, for its state then says disconnected.
        if (rc == MOSQ_ERR_SUCCESS) {
            return rc;
        }
        // A refused client certificate looks like a lost connection; no
        // retry mends it, and the handshake is what failed.
        if (m_client.certificateRefused()) {
            return MOSQ_ERR_TLS;
        }
        bReconnect = true;
        // A broker that will not speak MQTT 5 closes before CONNACK, or
        // answers 132 (an MQTT 3.1.1 broker: 1).
        const int nConnack = m_client.m_nConnackRc.load();
        const bool bRefusedMqtt5 =
            served.bAnswered ? nConnack == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION ||
                                   nConnack == CONNACK_REFUSED_PROTOCOL_VERSION
                             : rc == MOSQ_ERR_CONN_LOST;
        if (m_pFailover->protocolFallback() && bRefusedMqtt5 && m_pFailover->fallBack()) {
            bDelay = false;
            continue;
        }
        const bool bHeld = served.bUp && Clock::now() - served.upAt >= kHeldAfterConnack;
        if (bHeld) {
            m_nReconnects = 0;
            nEndingInRound = 0;
        }
        if (!m_pFailover->rotates()) {
            if (endsTheLibrarysLoop(rc)) {
                return rc;
            }
            bDelay = true;
            if (m_pFailover->size() == 1 && bHeld) {
                m_pFailover->lost();
            }
            continue;
        }
        if (bHeld) {
            m_pFailover->lost();
            bDelay = false;
            continue;
        }
        // A code that would end run() for one broker is that broker's
        // failure here, as long as another one may still answer.
        if (endsTheLibrarysLoop(rc)) {
            if (rc == MOSQ_ERR_NOMEM || rc == MOSQ_ERR_INVAL) {
                return rc;
            }
            ++nEndingInRound;
        }
        bDelay = m_pFailover->failed();
        if (bDelay) {
            if (nEndingInRound >= m_pFailover->size()) {
                return rc;
            }
            nEndingInRound = 0;
        }
    }
}

int DrainingLoop::serve(Served& served)
{
    // A stop in the middle of a pass can leave whole records in the TLS
    // object, which poll does not see: a later run() reads them first.
    SSL* held = sslOf(m_mosq);
    bool bMoreToRead = held != nullptr && SSL_is_init_finished(held) == 1 &&
                       SSL_has_pending(held) == 1;
    served.bUp = m_client.m_bConnected.load();
    served.upAt = Clock::now();
    if (!served.bUp) {
        m_client.m_nConnackRc.store(-1);
    }
    const Clock::time_point deadline = Clock::now() + connectTimeout();
    for (;;) {
        if (m_bStop.load()) {
            return MOSQ_ERR_SUCCESS;
        }
        int waitMs = kMiscIntervalMs;
        if (!served.bUp) {
            // An attempt cannot carry a DISCONNECT before its CONNACK.
            if (m_client.m_bDisconnectRequested.load()) {
                return endAttempt(MOSQ_ERR_SUCCESS);
            }
            const Clock::time_point now = Clock::now();
            if (now >= deadline) {
                return endAttempt(MOSQ_ERR_TIMEOUT);
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            waitMs = static_cast<int>(std::min<long long>(left, kMiscIntervalMs));
        }
        const int sock = mosquitto_socket(m_mosq);
        SSL* ssl = readAheadOn();
        const bool bHandshake = ssl != nullptr && !SSL_is_init_finished(ssl);
        const bool bWantWrite = mosquitto_want_write(m_mosq);
        // Once a DISCONNECT is asked for, nothing is read until it is out:
        // the library takes a PUBLISH read before that as a protocol error
        // and closes without it, dropping the acknowledgements queued.
        const bool bHoldReads = !bHandshake && m_client.m_bDisconnectRequested.load();
        if (bHoldReads) {
            bMoreToRead = false;
        }
        const bool bPollForWrite = bWantWrite && !bMoreToRead;
        short ready = POLLIN;
        if (!bMoreToRead) {
            const short readEvents = bHoldReads ? 0 : POLLIN;
            pollfd fds[2] = {{sock, static_cast<short>(readEvents | (bWantWrite ? POLLOUT : 0)), 0},
                             {m_nWakeFd, POLLIN, 0}};
            const int count = poll(fds, 2, waitMs);
            if (count < 0 && errno != EINTR) {
                return MOSQ_ERR_ERRNO;
            }
            if (count > 0 && (fds[1].revents & POLLIN) != 0) {
                emptyWake();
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
            SSL* after = sslOf(m_mosq);
            bMoreToRead = after != nullptr && SSL_is_init_finished(after) == 1;
        } else {
            if (bReadable && !bHoldReads) {
                rc = readAll(bMoreToRead);
            }
            // A packet queued since the wait (by a handler, or by another
            // thread's call that woke it) goes out now; one that waited for
            // room goes out when the socket has it. Until its TCP connect is
            // done, the socket has none.
            // A broken socket fails the write, which closes it: with reads
            // held, nothing else would.
            const bool bTryWrite =
                !bPollForWrite || (ready & (POLLOUT | POLLERR | POLLHUP)) != 0;
            if (rc == MOSQ_ERR_SUCCESS && socketOpen(m_mosq) && bTryWrite &&
                mosquitto_want_write(m_mosq)) {
                rc = mosquitto_loop_write(m_mosq, 1);
            }
        }
        // The keep-alive counts from CONNACK on: before it the connect
        // timeout bounds the attempt, and the library would count the
        // attempt's time against the new connection.
        if (rc == MOSQ_ERR_SUCCESS && socketOpen(m_mosq) && served.bUp) {
            rc = mosquitto_loop_misc(m_mosq);
        }
        if (m_client.m_nConnackRc.load() != -1) {
            served.bAnswered = true;
        }
        if (rc != MOSQ_ERR_SUCCESS || !socketOpen(m_mosq)) {
            return rc;
        }
        if (!served.bUp && m_client.m_bConnected.load() && m_client.m_nConnackRc.load() == 0) {
            served.bUp = true;
            served.upAt = Clock::now();
            noteUp();
        }
        // The library starts its delays afresh once a CONNECT is accepted
        // and holds (see loop()).
    }
}

int DrainingLoop::endAttempt(int code)
{
    // Shut down, the socket gives the library an end of file at its next
    // read, and the library closes it and reports the end, with code in
    // place of its own. The socket itself stays the library's to close.
    m_client.m_nAttemptEnd.store(code);
    const int sock = mosquitto_socket(m_mosq);
    if (sock >= 0) {
        shutdown(sock, SHUT_RDWR);
        for (int n = 0; n < 4 && socketOpen(m_mosq); ++n) {
            mosquitto_loop_read(m_mosq, 1);
        }
    }
    // A TLS handshake that fails closes the socket without a report.
    if (m_client.m_nAttemptEnd.exchange(KelMosquitto::kNoAttemptEnd) != KelMosquitto::kNoAttemptEnd) {
        m_client.m_bActive.exchange(false);
        m_client.m_bConnected.exchange(false);
        m_client.onDisconnect(code, nullptr);
    }
    return code;
}

void DrainingLoop::noteUp()
{
    const bool bSessionKept = (m_client.m_nConnackFlags.load() & 1) != 0;
    if (m_bEverUp && m_client.m_bPersistentSession && !bSessionKept) {
        const BrokerAddress at = m_pFailover->current();
        std::string line = "DrainingLoop: the broker";
        if (!at.host.empty()) {
            line += " " + at.host + ":" + std::to_string(at.port);
        }
        line += " kept no session for this client id: the registry was issued again, and "
                "what was queued for the client while it was away is gone";
        m_client.onLog(MOSQ_LOG_NOTICE, line.c_str());
    }
    m_bEverUp = true;
}

int DrainingLoop::readAll(bool& bMoreToRead)
{
    for (int n = 0; n < kReadsPerPass; ++n) {
        if (m_bStop.load() || m_client.m_bDisconnectRequested.load()) {
            return MOSQ_ERR_SUCCESS;
        }
        // The library reads a packet or so per call, and stops at the first
        // read that would block.
        errno = 0;
        const int rc = mosquitto_loop_read(m_mosq, 1);
        const bool bWouldBlock = errno == EAGAIN || errno == EWOULDBLOCK;
        if (rc != MOSQ_ERR_SUCCESS || !socketOpen(m_mosq)) {
            return rc;
        }
        // Records that OpenSSL has read ahead are invisible to poll, and
        // SSL_pending, all the library checks, does not count them. A TLS
        // object whose last read wanted the socket holds no whole record.
        SSL* ssl = sslOf(m_mosq);
        if (ssl != nullptr && SSL_has_pending(ssl) == 1 && SSL_want_read(ssl) == 0) {
            continue;
        }
        // A TLS read that wanted the socket found it empty: then the call
        // read no whole packet, ran no handler, and the EAGAIN is the
        // socket's own.
        if (bWouldBlock && ssl != nullptr && SSL_want_read(ssl) == 1) {
            return MOSQ_ERR_SUCCESS;
        }
        // Otherwise EAGAIN need not be the socket's: every packet the library
        // queues (a PUBACK, at QoS 1) writes a byte to its private wake-up
        // pipe, which only its own loops read, so once that is full each
        // write there fails with EAGAIN; a handler's own call can leave it
        // too. The socket tells whether it is really empty.
        if (bWouldBlock && !socketHasData(mosquitto_socket(m_mosq))) {
            return MOSQ_ERR_SUCCESS;
        }
    }
    bMoreToRead = true;
    return MOSQ_ERR_SUCCESS;
}

void DrainingLoop::sendRequestedDisconnect()
{
    // Without a loop a queued DISCONNECT would never go out, and the
    // client's destruction would cut the connection instead.
    // A TLS handshake under way would need this loop's reads to go on.
    SSL* ssl = sslOf(m_mosq);
    if (!m_client.m_bDisconnectRequested.load() || !socketOpen(m_mosq) ||
        (ssl != nullptr && SSL_is_init_finished(ssl) != 1)) {
        return;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + OrderlyClose::kTimeout;
    // The library closes the socket once the DISCONNECT is written, and the
    // disconnect callback waits there for the broker's close.
    while (socketOpen(m_mosq) && mosquitto_want_write(m_mosq)) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd fd{mosquitto_socket(m_mosq), POLLOUT, 0};
        if (left <= 0 || (poll(&fd, 1, static_cast<int>(left)) < 0 && errno != EINTR) ||
            mosquitto_loop_write(m_mosq, 1) != MOSQ_ERR_SUCCESS) {
            return;
        }
    }
}

bool DrainingLoop::reconnectAfterDelay(bool bDelay, int& rcEnd)
{
    const uint64_t delay = static_cast<uint32_t>(std::max(m_client.m_nReconnectDelay.load(), 1));
    const uint64_t delayMax = m_client.m_nReconnectDelayMax.load();
    for (;;) {
        // As mosquitto_loop_forever computes it.
        uint64_t seconds = delay;
        if (delayMax > delay) {
            seconds = m_client.m_bExponentialBackoff.load()
                          ? delay * (m_nReconnects + 1) * (m_nReconnects + 1)
                          : delay * (m_nReconnects + 1);
        }
        if (!bDelay) {
            seconds = 0;
        } else if (seconds > delayMax) {
            seconds = delayMax;
        } else {
            ++m_nReconnects;
        }
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            if (m_bStop.load() || m_client.m_bDisconnectRequested.load()) {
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
            if (!waitForWake(static_cast<int>(std::min<long long>(left, kMiscIntervalMs * 60)))) {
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
            const boundedlookup::Result found = boundedlookup::lookUp(
                broker.host, Clock::now() + connectTimeout(), [this] {
                    return m_bStop.load() || m_client.m_bDisconnectRequested.load();
                });
            if (found == boundedlookup::Result::Stopped) {
                rcEnd = MOSQ_ERR_SUCCESS;
                return false;
            }
            if (found == boundedlookup::Result::TimedOut) {
                m_client.m_bActive.exchange(false);
                m_client.onDisconnect(MOSQ_ERR_TIMEOUT, nullptr);
                bDelay = !m_pFailover->rotates() || m_pFailover->failed();
                continue;
            }
        }
        // Non-blocking but for the name lookup: the rest of the attempt
        // runs in serve(), bounded by the connect timeout.
        int rc = MOSQ_ERR_SUCCESS;
        {
            const std::lock_guard<std::recursive_mutex> lock(m_client.m_attemptMutex);
            rc = m_client.noteReconnect(m_pFailover->start(m_mosq, m_client.keepalive()));
        }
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

void DrainingLoop::setConnectTimeout(std::chrono::milliseconds timeout)
{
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

void DrainingLoop::setProtocolFallback(bool bOn)
{
    m_pFailover->setProtocolFallback(bOn);
}

bool DrainingLoop::waitForWake(int timeoutMs)
{
    pollfd fd{m_nWakeFd, POLLIN, 0};
    const int count = poll(&fd, 1, timeoutMs);
    if (count < 0) {
        return errno == EINTR;
    }
    if (count > 0) {
        emptyWake();
    }
    return true;
}

void DrainingLoop::emptyWake()
{
    uint64_t count = 0;
    if (::read(m_nWakeFd, &count, sizeof count) < 0) {
    }
}

SSL* DrainingLoop::readAheadOn()
{
    // Each connection has a new TLS object, which may reuse the old one's
    // address: the flag itself is checked.
    SSL* ssl = sslOf(m_mosq);
    if (ssl != nullptr && SSL_get_read_ahead(ssl) == 0) {
        SSL_set_read_ahead(ssl, 1);
    }
    return ssl;
}

void DrainingLoop::readAheadOff()
{
    SSL* ssl = sslOf(m_mosq);
    if (ssl != nullptr) {
        SSL_set_read_ahead(ssl, 0);
    }
}
