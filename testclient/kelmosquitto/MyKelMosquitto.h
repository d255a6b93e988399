#pragma once

#include <kelmosquitto/KelMosquitto.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <mutex>
#include <thread>

#include <pthread.h>

// The logging client: prints every library event as one line on standard
// output, tagged "[Mosquitto] ", and can run the client's network loop on a
// thread of its own that reconnects after every loop return.
//
// Each handler prints its line (onMessage up to three, with the message and
// the user properties "Type", "SN" and "ResponseTopic") on the thread that
// calls it; an override can call the base to keep the line. Lines of
// different threads never mix within a line. The lines go out through
// ConsoleWriter, each at once, except that the library's log lines of a
// received QoS 0 or 1 PUBLISH wait for that message's onMessage, which the
// library calls before it reads the next packet, and go out with its lines
// in one write (only in this class itself, not in a subclass, whose
// onMessage may print nothing). A code's text in a line (onDisconnect, the
// exitThread lines) is errorText's (ErrorText.h): the library's, or the
// code's name where the library has none, as "keep-alive timeout" for 19.
class MyKelMosquitto : public KelMosquitto {
public:
    MyKelMosquitto();
    // Stops a loop thread that still runs as exitThread() does, without its
    // lines and with its watchdog's passes every 100 ms: ends the connection
    // and joins the thread, and returns as soon as the thread has ended,
    // within about a second (measured: 0.2 s in a reconnect's TCP connect on
    // a link that drops every packet, 0.8 s with a DISCONNECT behind a full
    // socket, which the disconnect gives up at its bound).
    // A class derived from this one must call exitThread() in its own
    // destructor: by the time this destructor runs, the derived part is
    // gone, and the handlers that the loop thread calls until it ends would
    // run on it (a data race on the object's virtual table as well).
    ~MyKelMosquitto() override;

    void onConnect(int rc, int flags, const mosquitto_property* props) override;
    void onDisconnect(int rc, const mosquitto_property* props) override;
    void onPublish(int mid, int reason_code, const mosquitto_property* props) override;
    void onMessage(const mosquitto_message* message, const mosquitto_property* props) override;
    void onSubscribe(int mid, int qos_count, const int* granted_qos,
                     const mosquitto_property* props) override;
    void onUnsubscribe(int mid, const mosquitto_property* props) override;
    void onLog(int level, const char* str) override;

    // Starts the loop thread unless it runs already; call after create() and
    // connect() (a failed connect too: the thread retries it). The thread runs
    // mosquitto_loop_forever, with keepalive() seconds as the longest wait of
    // each pass (65535 s for keep-alive 0, which connect() sends so);
    // whenever that returns, it prints the return, calls
    // onDisconnect(code, nullptr), waits reconnectDelay() seconds and
    // reconnects, until exitThread(). Puts the handle in threaded
    // mode first, because exitThread disconnects from another thread. Do not
    // also run mosquitto_loop_start on this client.
    // Returns once the thread is in its loop; it waits without spinning.
    // Without a connect() before it, the library's loop retries a connect
    // that has no host every reconnectDelay() seconds, silently, until
    // exitThread().
    // The first start in the process installs the handler of the signal
    // that exitThread() may send (see there).
    void startThread();
    // Stops the loop thread from the owner's thread (never from a handler: the
    // thread would join itself): empties the registry, disconnects and joins
    // it, while a watchdog repeats the disconnect every 500 ms until the join
    // is done. Takes at least 500 ms; returns at once if no thread runs.
    // Leaves no connection open, whenever the stop comes: one the loop thread
    // opens while the stop arrives is ended by one more pass of its loop, and
    // one that never came up (no TLS handshake or CONNACK) is shut down at
    // the watchdog's first pass, so the stop takes about a second there. For
    // a connection that the library's own reconnect opened, this needs its
    // "sending CONNECT" line to reach this class's onLog: an override of
    // onLog that does not call it leaves such a stop to the keep-alive.
    // When there is no session, each watchdog pass also wakes the loop
    // thread out of the blocking call it may be in (the TCP connect of a
    // reconnect on a link that answers nothing, or the library's reconnect
    // sleep), so that the stop takes about a second and a half however the
    // link fails (a host name's lookup is not woken: the resolver waits out
    // its own timeout). It does so with a signal sent to that thread alone, whose
    // handler does nothing and lets the call fail with EINTR: no descriptor
    // is touched, since the library may close and the system reuse one at
    // any time. The signal is SIGRTMAX - 1, or the highest real-time signal
    // below it that the program neither handles, ignores nor blocks when the
    // first startThread() installs the handler (SIGRTMAX is valgrind's); none
    // is sent once the program has put a handler of its own on it. During
    // such a stop a blocking call that a handler makes on the loop thread
    // may fail with EINTR. With no signal free, such a stop waits as before:
    // for a connect, until the kernel gives up (about two minutes); for the
    // library's sleep, until its delay is over.
    // Afterwards the client may record, connect and startThread() again.
    // A handler that throws ends the thread as KelMosquitto.h says (onLog's
    // line, DISCONNECT, no reconnect); exitThread() then joins it, and
    // takeHandlerException() has the exception.
    void exitThread();

private:
    class JoinFlag;

    void routine();
    // exitThread() with its lines when bSay, else the destructor's stop.
    void stopThread(bool bSay);
    // The disconnect watchdog's passes, until the loop thread is joined.
    void watch(bool bSay, JoinFlag& joined);
    // Wakes the loop thread out of a blocking call, if it still runs.
    void interruptLoopThread();
    // Takes the identity of the socket that a reconnect on the loop thread
    // has just made, at its "sending CONNECT" log line.
    void noteConnectSent(int level, const char* text, std::size_t length);

    std::thread m_thread;
    std::atomic<bool> m_bRun{false};
    std::promise<void> m_threadStarted;  // kept by the routine once past its first test of m_bRun
    // The socket the loop serves, as socketidentity::of saw it last.
    std::atomic<uint64_t> m_nSocketIdentity{0};
    // The loop thread, for its signal and to know its log lines, valid while
    // m_bLoopAlive: from the start of the routine to its end, so never after
    // the join.
    std::mutex m_loopMutex;
    pthread_t m_loopThread{};  // guarded by m_loopMutex
    bool m_bLoopAlive = false;  // guarded by m_loopMutex

public:
    void* pHandle = nullptr;  // tag printed in the loop-thread lines; never dereferenced
};
