#pragma once

#include <kelmosquitto/KelMosquitto.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace kelmosquitto::detail {
class LoopThread;
}

// libmosquitto's own network loop (mosquitto_loop_forever) for a KelMosquitto
// client, with a stop that returns within about a second in every state:
// start() runs it on a thread of this object's, in place of
// mosquitto_loop_start, and run() on the calling thread, in place of
// mosquitto_loop_forever. The loop itself is the library's: it reconnects
// after the delay of setReconnectDelay, and every handler runs on its thread.
//
// Why: mosquitto_loop_stop, or the join of a thread in mosquitto_loop_forever,
// after disconnect() waits as long as the library's loop does not see the
// request. A reconnect blocked in its TCP connect on a link that drops every
// packet (a cut long enough for the keep-alive to end the connection, then a
// stop) overwrites it when the connect fails, and the loop reconnects again:
// such a stop never returns. A TLS handshake or a CONNACK that never comes,
// and a DISCONNECT behind a full socket, hold it until the keep-alive.
//
// stop() disconnects and then, every 100 ms until the loop has returned,
// asks again where no connection is up, wakes the loop's thread out of its
// blocking call with a signal sent to that thread alone (SIGRTMAX - 1 or a
// free real-time signal below it, as MyKelMosquitto.h says; a blocking call
// that a handler makes may then fail with EINTR), ends a connection that
// never came up, and gives a DISCONNECT that cannot be written up at the
// disconnect's bound (KelMosquitto::kCloseTimeout). Measured: under 0.8 s in
// each of those states. One thing no stop ends: the
// library's lookup of a host name whose resolver does not answer.
//
// From start() or run() to the return of stop(), the handle is in the
// library's threaded mode, and no other loop may run on it. Never call
// stop() from a handler: it waits for the thread the handler runs on.
class LibraryLoop {
public:
    // client must have a handle (create()) and outlive this object.
    explicit LibraryLoop(KelMosquitto& client);
    // stop(), if the loop still runs.
    ~LibraryLoop();
    LibraryLoop(const LibraryLoop&) = delete;
    LibraryLoop& operator=(const LibraryLoop&) = delete;

    // The loop on a thread of this object's; returns once it runs. Call after
    // connect() (a failed one too: the loop retries it). MOSQ_ERR_INVAL
    // without a handle or while a loop of this object runs.
    int start();
    // The loop on the calling thread, until stop(), a disconnect() or an
    // error that ends the library's loop; returns mosquitto_loop_forever's
    // code. MOSQ_ERR_INVAL as for start(). A stop() made while no loop ran
    // makes it return 0 at once.
    int run();
    // From any thread but the loop's: disconnect(), unless the program has
    // asked for one already, and returns once the loop has returned (the
    // thread of start() joined). Returns the disconnect's code
    // (MOSQ_ERR_NO_CONN when no connection was up), or MOSQ_ERR_INVAL when
    // no loop of this object runs. Call start() and stop() from one thread.
    int stop();

private:
    int loopHere(std::promise<void>* started);
    // One pass of a stop: what ends a blocking call or a connection the
    // library's loop would keep.
    void pass();

    KelMosquitto& m_client;
    std::unique_ptr<kelmosquitto::detail::LoopThread> m_pThread;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_ended;
    bool m_bRunning = false;  // guarded by m_mutex: from start() or run() to the loop's return
    bool m_bStopPending = false;  // guarded by m_mutex: a stop() while no loop ran
};
