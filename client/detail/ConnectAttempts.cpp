/*
 * Tracks one client's connect attempts and hands each outcome to the callbacks waiting for it.
 * started() or connectSent() opens an attempt; connack(), failed() or an OpenSSL line in
 * logError() closes it through endAttempt(), which records the outcome and takes the callbacks
 * out. Error lines logged in between decide the cause that attemptFailure() reports. The state is
 * changed under m_mutex, and the callbacks are called after it is released. waitConnected() sleeps
 * on m_changed until the connection is up.
 */
#include "ConnectAttempts.h"

#include "CallEach.h"
#include "HandlerScope.h"

#include <kelmosquitto/ErrorText.h>

#include <mosquitto.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace kelmosquitto::detail {

namespace {

bool contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

// What an error line of the library's says about a failed attempt.
Outcome::Cause causeOf(const std::string& line)
{
    if (contains(line, "host name verification failed")) {
        return Outcome::Cause::HostNameCheck;
    }
    // The broker's TLS alert on the client's certificate: OpenSSL names the
    // alert it received ("tlsv13 alert certificate required", "tlsv1 alert
    // unknown ca", "sslv3 alert bad certificate"...); a failure of the
    // client's own check reads "certificate verify failed".
    if (contains(line, "alert") && (contains(line, "certificate") || contains(line, "unknown ca"))) {
        return Outcome::Cause::CertificateRefused;
    }
    return Outcome::Cause::Library;
}

}  // namespace

void ConnectAttempts::started()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    startLocked();
}

void ConnectAttempts::connectSent()
{
    // connect() has started this attempt already: keep what it logged.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bAttemptOver) {
        startLocked();
    }
}

// Needs m_mutex held. The last failure stays, so that waitConnected() can still report it while
// the new attempt is under way; certificateRefused() ignores it once m_bAttemptOver is false.
void ConnectAttempts::startLocked()
{
    m_bAttemptOver = false;
    m_errorCause = Outcome::Cause::Library;
    m_strError.clear();
}

void ConnectAttempts::setClientCertificate(bool bSent)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bClientCertificate = bSent;
}

void ConnectAttempts::addConnectCallback(OnOutcome callback)
{
    // Before m_mutex is taken: joinDeliveries() locks it too, and a callback still running on one
    // of those threads may want it.
    joinDeliveries();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connectCallbacks.push_back(std::move(callback));
}

void ConnectAttempts::addDisconnectCallback(OnOutcome callback)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_disconnectCallbacks.push_back(std::move(callback));
}

void ConnectAttempts::connack(int rc)
{
    Outcome outcome;
    outcome.cause = Outcome::Cause::Broker;
    outcome.code = rc;
    if (rc == 0) {
        outcome.status = Outcome::Status::Succeeded;
        outcome.reason = "connected";
    } else {
        outcome.status = Outcome::Status::Refused;
        // MQTT 5 reason codes are 128 and up; MQTT 3.1.1's CONNACK codes 1 to 5.
        outcome.reason = std::string("the broker refused the connection: ") +
                         (rc >= 128 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc));
    }
    std::vector<OnOutcome> callbacks;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bUp = rc == 0;
        callbacks = endAttempt(outcome);
    }
    m_changed.notify_all();
    callAll(callbacks, outcome);
}

void ConnectAttempts::failed(int rc, int nErrno)
{
    Outcome outcome;
    std::vector<OnOutcome> callbacks;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // logError() may have ended this attempt already. Without the check, a callback added
        // since for the next attempt would be given this one's failure.
        if (m_bAttemptOver) {
            return;
        }
        outcome = attemptFailure(rc, nErrno);
        callbacks = endAttempt(outcome);
    }
    m_changed.notify_all();
    callAll(callbacks, outcome);
}

Outcome ConnectAttempts::attemptFailure(int rc, int nErrno) const
{
    // A line that names a certificate cause, or mentions SSL, outranks the caller's code. For
    // example, MOSQ_ERR_CONN_LOST with "tlsv13 alert certificate required" logged becomes
    // MOSQ_ERR_TLS, and the timeout and errno branches below are then not taken.
    const bool bTls = m_errorCause != Outcome::Cause::Library ||
                      (!m_strError.empty() && contains(m_strError, "SSL"));
    const int code = bTls ? MOSQ_ERR_TLS : rc;
    Outcome::Cause cause = m_errorCause;
    std::string reason;
    if (cause == Outcome::Cause::HostNameCheck) {
        reason = "the broker's certificate does not name the host (host-name check)";
    } else if (cause == Outcome::Cause::CertificateRefused) {
        reason = "the broker refused the client certificate";
    } else if (code == MOSQ_ERR_TIMEOUT) {
        cause = Outcome::Cause::TimedOut;
        reason = "no CONNACK within the attempt's time limit";
    } else if (code == MOSQ_ERR_ERRNO && nErrno == EPROTO && m_bClientCertificate &&
               m_strError.empty()) {
        // Under TLS 1.3 the broker checks the certificate after the client
        // is done with the handshake; its reset can meet the CONNECT before
        // the client reads its alert, and the library ends the call with
        // EPROTO and no line. Its loop does not retry after EPROTO.
        cause = Outcome::Cause::CertificateRefused;
        reason = "the broker refused the client certificate: it broke the TLS connection off "
                 "right after the handshake, before the CONNACK (EPROTO)";
        // Returned from here because code is still MOSQ_ERR_ERRNO: with no line logged, bTls is
        // false.
        return Outcome::failure(cause, MOSQ_ERR_TLS, std::move(reason));
    } else if (code == MOSQ_ERR_ERRNO && nErrno != 0) {
        reason = "connect failed: " + std::system_category().message(nErrno);
    } else {
        reason = errorText(code);
    }
    if (!m_strError.empty()) {
        reason += ": " + m_strError;
    }
    return Outcome::failure(cause, code, std::move(reason));
}

// Marks the attempt as over, so that error lines are ignored until started() or connectSent()
// opens the next one. Waiting connect callbacks stay for that attempt. There is no notify, since
// the one wait on m_changed is for m_bUp to become true.
void ConnectAttempts::lost(int rc)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bUp = false;
    m_bAttemptOver = true;
    m_bHaveFailure = true;
    m_lastFailure = Outcome::failure(Outcome::Cause::Library, rc,
                                     std::string("the connection ended: ") + errorText(rc));
}

void ConnectAttempts::disconnected(int rc)
{
    Outcome outcome;
    outcome.code = rc;
    if (rc == MOSQ_ERR_SUCCESS) {
        outcome.status = Outcome::Status::Succeeded;
        outcome.cause = Outcome::Cause::Broker;
        outcome.reason = "disconnected";
    } else if (rc == MOSQ_ERR_TIMEOUT) {
        outcome.cause = Outcome::Cause::TimedOut;
        outcome.reason = "the DISCONNECT could not be written in time, as the broker reads "
                         "nothing: the connection was closed without it";
    } else {
        outcome.reason = errorText(rc);
    }
    std::vector<OnOutcome> callbacks;
    std::vector<OnOutcome> connects;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bUp = false;
        // Swapping empties both lists under one lock, so a second call finds none of these
        // callbacks again.
        callbacks.swap(m_disconnectCallbacks);
        connects.swap(m_connectCallbacks);
    }
    m_changed.notify_all();
    callAll(connects, Outcome::failure(Outcome::Cause::Disconnected, MOSQ_ERR_NO_CONN,
                              "disconnect() came before the CONNACK"));
    callAll(callbacks, outcome);
}

void ConnectAttempts::logError(const char* line)
{
    std::vector<OnOutcome> callbacks;
    Outcome outcome;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // While the connection is up a line says nothing about an attempt, and after the attempt's
        // end its outcome is already fixed.
        if (m_bUp || m_bAttemptOver) {
            return;
        }
        const std::string text(line);
        // A plain line is stored only while there is none; a line that names a cause replaces a
        // plain one. After "host name verification failed", an "OpenSSL Error" line changes
        // neither text nor cause, but still ends the attempt below.
        const Outcome::Cause cause = causeOf(text);
        // The first line that names the cause wins; OpenSSL's own line follows it.
        if (m_errorCause == Outcome::Cause::Library &&
            (cause != Outcome::Cause::Library || m_strError.empty())) {
            m_errorCause = cause;
            m_strError = text;
        }
        if (!contains(text, "OpenSSL Error")) {
            return;
        }
        outcome = attemptFailure(MOSQ_ERR_TLS, 0);
        callbacks = endAttempt(outcome);
        // With no callback waiting no thread is started; endAttempt() has stored the failure for
        // waitConnected() all the same.
        if (!callbacks.empty()) {
            // The callbacks and the outcome are captured by value and callAll() is static, so the
            // thread itself uses no member of this object.
            m_deliveries.emplace_back([callbacks = std::move(callbacks), outcome]() mutable {
                // No one to hand an exception to on this thread.
                try {
                    // An exception that left the thread's function would call std::terminate.
                    callAll(callbacks, outcome);
                } catch (...) {
                }
            });
        }
    }
    m_changed.notify_all();
}

// Has to run before this object is destroyed if a delivery was started, since destroying a
// joinable std::thread ends the program. The threads are joined without m_mutex, or a callback
// that calls into this object could never finish.
void ConnectAttempts::joinDeliveries()
{
    std::vector<std::thread> deliveries;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        deliveries.swap(m_deliveries);
    }
    for (std::thread& delivery : deliveries) {
        delivery.join();
    }
}

void ConnectAttempts::failAll(Outcome::Cause cause, int code, const char* reason)
{
    std::vector<OnOutcome> callbacks;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Both lists go into one, connect callbacks first, so that callAll() reaches all of them
        // even if one throws. The connection state and the last failure are left as they are.
        callbacks.swap(m_connectCallbacks);
        for (OnOutcome& callback : m_disconnectCallbacks) {
            callbacks.push_back(std::move(callback));
        }
        m_disconnectCallbacks.clear();
    }
    callAll(callbacks, Outcome::failure(cause, code, reason));
}

bool ConnectAttempts::up() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bUp;
}

bool ConnectAttempts::certificateRefused() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only once the attempt under way has ended: a new one may succeed.
    return m_bAttemptOver && m_bHaveFailure &&
           m_lastFailure.cause == Outcome::Cause::CertificateRefused;
}

Outcome ConnectAttempts::waitConnected(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // A connection that is already up is reported even to a handler: wait_for checks its predicate
    // before it sleeps.
    if (!m_bUp && HandlerScope::active()) {
        return Outcome::failure(Outcome::Cause::InHandler, MOSQ_ERR_INVAL,
                       "waitConnected called from a handler, where it would hold the loop");
    }
    // A failed attempt wakes this wait but does not end it. With a timeout of 5 s, a refusal after
    // 1 s and an accepted CONNACK after 3 s, it returns success at 3 s.
    if (m_changed.wait_for(lock, timeout, [this] { return m_bUp; })) {
        Outcome outcome;
        outcome.status = Outcome::Status::Succeeded;
        outcome.cause = Outcome::Cause::Broker;
        outcome.reason = "connected";
        return outcome;
    }
    // The time is up: the last failure tells more than a bare timeout, though it may be from an
    // attempt before the one under way.
    if (m_bHaveFailure) {
        return m_lastFailure;
    }
    return Outcome::failure(Outcome::Cause::TimedOut, MOSQ_ERR_TIMEOUT,
                   "not connected within " + std::to_string(timeout.count()) +
                       " ms, and no attempt has ended yet");
}

// Needs m_mutex held; the caller calls the returned callbacks after releasing it. Each callback is
// good for one attempt, as the swap takes it off the list.
std::vector<OnOutcome> ConnectAttempts::endAttempt(const Outcome& outcome)
{
    m_bAttemptOver = true;
    if (outcome.succeeded()) {
        m_bHaveFailure = false;
    } else {
        m_bHaveFailure = true;
        m_lastFailure = outcome;
    }
    std::vector<OnOutcome> callbacks;
    callbacks.swap(m_connectCallbacks);
    return callbacks;
}

void ConnectAttempts::callAll(std::vector<OnOutcome>& callbacks, const Outcome& outcome)
{
    // One callback that throws keeps no other from its outcome.
    callEach(callbacks, [&outcome](OnOutcome& callback) {
        // Calling an empty std::function would throw std::bad_function_call, which callEach()
        // would pass on as a callback's failure.
        if (callback) {
            callback(outcome);
        }
    });
}

}  // namespace kelmosquitto::detail
