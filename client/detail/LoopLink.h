#pragma once

#include <atomic>
#include <mutex>
#include <string>

class KelMosquitto;

namespace kelmosquitto::detail {

struct Core;
class LinkProbe;
class WakeTarget;

// A DrainingLoop's binding to its client: the loop's wake, which the
// client's calls and a throwing handler use through the core's
// LoopBinding, and all the loop reads of the client's state and tells it
// of its attempts. The loop knows the client through this alone (and its
// public calls); the client knows the loop through its wake and stop flag.
class LoopLink {
public:
    // Makes the wake and binds it, with the loop's stop flag, to client,
    // whose handle it puts into the library's threaded mode: calls on other
    // threads then queue their packets for the loop to write.
    LoopLink(KelMosquitto& client, std::atomic<bool>& stop);
    // Binds target, a loop of many clients, in place of a wake of its own:
    // wakeFd() is then -1, and wake() wakes target.
    LoopLink(KelMosquitto& client, std::atomic<bool>& stop, WakeTarget& target);
    // Unbinds (if unbind() did not) and closes the wake.
    ~LoopLink();
    LoopLink(const LoopLink&) = delete;
    LoopLink& operator=(const LoopLink&) = delete;

    // False when the wake could not be made: nothing is bound then.
    bool bound() const { return m_bBound; }
    // Takes the handle out of threaded mode too.
    void unbind();

    // The wake: its descriptor for poll, a write, a wait of up to
    // timeoutMs (false if the wait failed), and emptying it.
    int wakeFd() const { return m_nWakeFd; }
    void wake() const;
    bool waitForWake(int timeoutMs) const;
    void emptyWake() const;

    // run() starts and ends on the calling thread, with the code it ends with.
    void runStarts();
    void runEnds(int rc);
    // Ends an orderly close under way at once (stop()).
    void cancelClose();
    // The program's disconnect() came, and no connect() since.
    bool disconnectRequested() const;
    // What is left of that disconnect's bound (DisconnectBound.h), and, once
    // it has passed, the connection shut down without the DISCONNECT.
    int disconnectLeftMs() const;
    void giveUpDisconnect();
    // The last CONNACK's code (-1 before any, and after forgetConnack()) and flags.
    int connackRc() const;
    int connackFlags() const;
    void forgetConnack();
    // The code of the latest disconnect callback.
    int lastDisconnectCode() const;
    bool certificateRefused() const;
    // The client waits for an answer of the broker's: an acknowledgement.
    bool awaitingAnswers() const;
    // The dead-link watch's probe of an idle connection (LinkProbe.h).
    LinkProbe& probe();
    // A fixed client id was given to create().
    bool persistentSession() const;
    // "HANDLER threw: WHAT" of the handler that threw last.
    std::string handlerFailureText() const;

    // Starts a connection attempt with start(), which returns the library's
    // code, so that no publish is queued between its socket and its CONNECT.
    template <typename Start>
    int startAttempt(Start start);
    // The attempt at hand is to end with code in place of the library's own
    // (markAttemptEnd); true when the library has not reported the end since.
    void markAttemptEnd(int code);
    bool attemptEndUnreported();

    // The handlers the loop calls itself, as the dispatch calls them: inside
    // the guard, as handlers. reportDisconnect clears m_bActive, and
    // m_bConnected too when bAttempt (an attempt the loop ended).
    void reportDisconnect(int code, bool bAttempt);
    void reportLog(int level, const std::string& line);

private:
    std::recursive_mutex& attemptMutex();
    int noteReconnect(int rc);

    KelMosquitto& m_client;
    Core& m_core;
    int m_nWakeFd = -1;
    WakeTarget* m_pTarget = nullptr;
    bool m_bBound = false;
    bool m_bUnbound = false;
};

template <typename Start>
int LoopLink::startAttempt(Start start)
{
    const std::lock_guard<std::recursive_mutex> lock(attemptMutex());
    return noteReconnect(start());
}

}  // namespace kelmosquitto::detail
