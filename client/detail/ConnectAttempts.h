#pragma once

#include <kelmosquitto/Outcome.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelmosquitto::detail {

// The connection state of one client as a program can wait for it, and the
// outcome of each connect attempt: the CONNACK, or the failure that ended
// the attempt with the library's error line that tells why (the host-name
// check, a certificate the broker refused). Callbacks are called with no
// lock of this object held, never from inside the library's log callback.
class ConnectAttempts {
public:
    // A new attempt: connect() or a reconnect; connectSent() for the
    // library's "sending CONNECT", which starts one only after the last ended.
    void started();
    void connectSent();
    // The next attempt's outcome goes to callback; the disconnect's to onDisconnected.
    void addConnectCallback(OnOutcome callback);
    void addDisconnectCallback(OnOutcome callback);

    // The CONNACK, once the registry is re-issued (rc 0) or its refusal.
    void connack(int rc);
    // The attempt ended before a CONNACK (the library's or a loop's code;
    // MOSQ_ERR_TIMEOUT for an attempt's time limit), with the errno of the
    // failed call where there is one; a second report of the same attempt
    // is dropped.
    void failed(int rc, int nErrno = 0);
    // A connection that was up ended.
    void lost(int rc);
    // The disconnect the program asked for is done (rc 0) or could not be
    // made; a connect still waiting for its CONNACK fails with Disconnected.
    void disconnected(int rc);
    // An error line of the library's while no connection is up: the reason of
    // the attempt's failure. OpenSSL's line of a failed handshake also ends
    // the attempt, for the library's loops report that with no callback at
    // all; the callbacks then run on a thread of this object's, since the
    // library holds its log lock here.
    void logError(const char* line);
    // Joins the threads that logError started; from the owner's thread.
    void joinDeliveries();
    // Whether the TLS set-up sends a client certificate.
    void setClientCertificate(bool bSent);
    // Every callback still waiting fails with cause.
    void failAll(Outcome::Cause cause, int code, const char* reason);

    bool up() const;
    // The last attempt ended because the broker refused the client certificate.
    bool certificateRefused() const;
    Outcome waitConnected(std::chrono::milliseconds timeout);

private:
    void startLocked();
    // Ends the attempt with outcome; returns the callbacks to call.
    std::vector<OnOutcome> endAttempt(const Outcome& outcome);
    // The failure of the attempt under way with rc; under m_mutex.
    Outcome attemptFailure(int rc, int nErrno) const;
    static void callAll(std::vector<OnOutcome>& callbacks, const Outcome& outcome);

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_bUp = false;
    bool m_bAttemptOver = false;
    bool m_bHaveFailure = false;
    bool m_bClientCertificate = false;
    Outcome m_lastFailure;
    Outcome::Cause m_errorCause = Outcome::Cause::Library;
    std::string m_strError;  // the attempt's error line
    std::vector<OnOutcome> m_connectCallbacks;
    std::vector<OnOutcome> m_disconnectCallbacks;
    std::vector<std::thread> m_deliveries;
};

}  // namespace kelmosquitto::detail
