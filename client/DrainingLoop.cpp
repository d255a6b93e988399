#include <kelmosquitto/DrainingLoop.h>

#include <openssl/ssl.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <thread>

namespace {

// The library's loop wakes at least this often for its keep-alive work.
constexpr int kMiscIntervalMs = 1000;
// Reads in one pass before the loop writes and runs the keep-alive work;
// under a flood it then reads on without waiting.
constexpr int kReadsPerPass = 1024;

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

DrainingLoop::DrainingLoop(KelMosquitto& client) : m_client(client), m_mosq(client.m_mosq)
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
    // reconnect delay.
    bool bReconnect = !socketOpen(m_mosq);
    for (;;) {
        if (m_bStop.load()) {
            return MOSQ_ERR_SUCCESS;
        }
        if (bReconnect) {
            int rcEnd = MOSQ_ERR_SUCCESS;
            if (!reconnectAfterDelay(rcEnd)) {
                return rcEnd;
            }
        }
        const int rc = serve();
        if (m_bStop.load()) {
            return MOSQ_ERR_SUCCESS;
        }
        // A closed socket with no error is a disconnect: asked for by the
        // program, or a DISCONNECT of the broker's; the library's loop ends
        // on both, for its state then says disconnected.
        if (rc == MOSQ_ERR_SUCCESS || endsTheLibrarysLoop(rc)) {
            return rc;
        }
        // A refused client certificate looks like a lost connection; no
        // retry mends it, and the handshake is what failed.
        if (m_client.certificateRefused()) {
            return MOSQ_ERR_TLS;
        }
        bReconnect = true;
    }
}

int DrainingLoop::serve()
{
    // A stop in the middle of a pass can leave whole records in the TLS
    // object, which poll does not see: a later run() reads them first.
    SSL* held = sslOf(m_mosq);
    bool bMoreToRead = held != nullptr && SSL_is_init_finished(held) == 1 &&
                       SSL_has_pending(held) == 1;
    for (;;) {
        if (m_bStop.load()) {
            return MOSQ_ERR_SUCCESS;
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
            const int count = poll(fds, 2, kMiscIntervalMs);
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
            // room goes out when the socket has it.
            // A broken socket fails the write, which closes it: with reads
            // held, nothing else would.
            const bool bTryWrite =
                !bPollForWrite || (ready & (POLLOUT | POLLERR | POLLHUP)) != 0;
            if (rc == MOSQ_ERR_SUCCESS && socketOpen(m_mosq) && bTryWrite &&
                mosquitto_want_write(m_mosq)) {
                rc = mosquitto_loop_write(m_mosq, 1);
            }
        }
        if (rc == MOSQ_ERR_SUCCESS && socketOpen(m_mosq)) {
            rc = mosquitto_loop_misc(m_mosq);
        }
        if (rc != MOSQ_ERR_SUCCESS || !socketOpen(m_mosq)) {
            return rc;
        }
        // The library starts its delays afresh once a CONNECT is accepted;
        // a refused one closes the socket within the pass.
        if (m_client.m_bConnected.load()) {
            m_nReconnects = 0;
        }
    }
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

bool DrainingLoop::reconnectAfterDelay(int& rcEnd)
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
        if (seconds > delayMax) {
            seconds = delayMax;
        } else {
            ++m_nReconnects;
        }
        using Clock = std::chrono::steady_clock;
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
        const int rc = m_client.noteReconnect(mosquitto_reconnect(m_mosq));
        if (rc == MOSQ_ERR_SUCCESS) {
            // A disconnect() that came during the reconnect found no
            // connection to end; this one must not stay up.
            if (m_client.m_bDisconnectRequested.load()) {
                mosquitto_disconnect_v5(m_mosq, 0, nullptr);
            }
            return true;
        }
        // A handshake done within the call and failed ends run() as one
        // that fails in the loop does.
        if (rc == MOSQ_ERR_INVAL || rc == MOSQ_ERR_TLS) {
            // INVAL: no host: connect() was never called, or refused its arguments.
            rcEnd = rc;
            return false;
        }
    }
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
