#include "DrainPass.h"

#include "Failover.h"
#include "LoopLink.h"
#include "LoopSocket.h"
#include "WriteBatch.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace kelmosquitto::detail::drainpass {

namespace {

// Reads in one pass before the loop writes and runs the keep-alive work;
// under a flood it then reads on without waiting.
constexpr int kReadsPerPass = 1024;
constexpr std::chrono::milliseconds kShortestKeepAliveWork{250};
// Reads in one pass from which on the writes are batched: a pass of that
// many packets queues as many acknowledgements. A few large packets a pass
// gain nothing from the batch, and their drain measured slower with it.
constexpr int kReadsToBatch = 64;

}  // namespace

std::chrono::milliseconds keepAliveWork(int32_t keepalive)
{
    const std::chrono::milliseconds quarter(int64_t{keepalive} * 1000 / 4);
    return std::max(quarter, kShortestKeepAliveWork);
}

int readAll(mosquitto* mosq, const std::atomic<bool>& stop, const LoopLink& link,
            bool& bMoreToRead)
{
    for (int n = 0; n < kReadsPerPass; ++n) {
        if (stop.load() || link.disconnectRequested()) {
            return MOSQ_ERR_SUCCESS;
        }
        if (n == kReadsToBatch) {
            writebatch::install(sslOf(mosq));
        }
        // The library reads a packet or so per call, and stops at the first
        // read that would block.
        errno = 0;
        const int rc = mosquitto_loop_read(mosq, 1);
        const bool bWouldBlock = errno == EAGAIN || errno == EWOULDBLOCK;
        if (rc != MOSQ_ERR_SUCCESS || !socketOpen(mosq)) {
            return rc;
        }
        // Records that OpenSSL has read ahead are invisible to poll, and
        // SSL_pending, all the library checks, does not count them. A TLS
        // object whose last read wanted the socket holds no whole record.
        SSL* ssl = sslOf(mosq);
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
        if (bWouldBlock && !socketHasData(mosquitto_socket(mosq))) {
            return MOSQ_ERR_SUCCESS;
        }
    }
    bMoreToRead = true;
    return MOSQ_ERR_SUCCESS;
}

bool recordsHeld(mosquitto* mosq)
{
    SSL* held = sslOf(mosq);
    return held != nullptr && SSL_is_init_finished(held) == 1 && SSL_has_pending(held) == 1;
}

SSL* readAheadOn(mosquitto* mosq)
{
    // Each connection has a new TLS object, which may reuse the old one's
    // address: the flag itself is checked.
    SSL* ssl = sslOf(mosq);
    if (ssl != nullptr && SSL_get_read_ahead(ssl) == 0) {
        SSL_set_read_ahead(ssl, 1);
    }
    return ssl;
}

bool wantsWrite(mosquitto* mosq)
{
    return mosquitto_want_write(mosq) || writebatch::pending(sslOf(mosq));
}

int write(mosquitto* mosq, bool bLast)
{
    if (bLast) {
        writebatch::writeThrough(sslOf(mosq));
    }
    int rc = MOSQ_ERR_SUCCESS;
    if (mosquitto_want_write(mosq)) {
        rc = mosquitto_loop_write(mosq, 1);
    }
    if (rc == MOSQ_ERR_SUCCESS && socketOpen(mosq)) {
        writebatch::flush(sslOf(mosq));
    }
    return rc;
}

void flushHeld(mosquitto* mosq)
{
    if (socketOpen(mosq)) {
        writebatch::flush(sslOf(mosq));
    }
}

void readAheadOff(mosquitto* mosq)
{
    SSL* ssl = sslOf(mosq);
    if (ssl != nullptr) {
        SSL_set_read_ahead(ssl, 0);
        // The library's own loops never flush a batch.
        writebatch::writeThrough(ssl);
        writebatch::flush(ssl);
    }
}

int endAttempt(mosquitto* mosq, LoopLink& link, int code)
{
    // Shut down, the socket gives the library an end of file at its next
    // read, and the library closes it and reports the end, with code in
    // place of its own. The socket itself stays the library's to close.
    link.markAttemptEnd(code);
    const int sock = mosquitto_socket(mosq);
    if (sock >= 0) {
        shutdown(sock, SHUT_RDWR);
        for (int n = 0; n < 4 && socketOpen(mosq); ++n) {
            mosquitto_loop_read(mosq, 1);
        }
    }
    // A TLS handshake that fails closes the socket without a report.
    if (link.attemptEndUnreported()) {
        link.reportDisconnect(code, true);
    }
    return code;
}

void noteUp(LoopLink& link, const Failover& failover, bool& bEverUp, const char* who)
{
    const bool bSessionKept = (link.connackFlags() & 1) != 0;
    if (bEverUp && link.persistentSession() && !bSessionKept) {
        const BrokerAddress at = failover.current();
        std::string line = std::string(who) + ": the broker";
        if (!at.host.empty()) {
            line += " " + at.host + ":" + std::to_string(at.port);
        }
        line += " kept no session for this client id: the registry was issued again, and "
                "what was queued for the client while it was away is gone";
        link.reportLog(MOSQ_LOG_NOTICE, line);
    }
    bEverUp = true;
}

}  // namespace kelmosquitto::detail::drainpass
