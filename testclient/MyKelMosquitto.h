#pragma once

#include "KelMosquitto.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <thread>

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
// onMessage may print nothing).
class MyKelMosquitto : public KelMosquitto {
public:
    MyKelMosquitto();
    // Joins a loop thread that still runs, which waits for the library loop to
    // return: call exitThread() first.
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
    // Without a broker the loop thread may be in the library's reconnect
    // sleep, which ends only after its delay.
    // Afterwards the client may record, connect and startThread() again.
    void exitThread();

private:
    void routine();
    // Takes the identity of the socket that a reconnect on the loop thread
    // has just made, at its "sending CONNECT" log line.
    void noteConnectSent(int level, const char* text, std::size_t length);

    std::thread m_thread;
    std::atomic<bool> m_bRun{false};
    std::promise<void> m_threadStarted;  // kept by the routine once past its first test of m_bRun
    // The socket the loop serves, as socketidentity::of saw it last.
    std::atomic<uint64_t> m_nSocketIdentity{0};
    std::atomic<std::thread::id> m_loopThreadId{};

public:
    void* pHandle = nullptr;  // tag printed in the loop-thread lines; never dereferenced
};
