#pragma once

#include <mosquitto.h>

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace kelmosquitto::detail {

// The thread that runs libmosquitto's blocking loop for a handle, as a stop
// made on another thread needs it: a signal sent to that thread alone wakes
// it out of the blocking call it may be in (the TCP connect of the library's
// reconnect, its reconnect wait), and in the signal's handler a socket that
// never came up is replaced by an empty file (SocketIdentity.h), which ends
// a TLS handshake that the library would keep until the keep-alive. No
// descriptor is touched from another thread. See ThreadInterrupt.h for the
// signal.
class LoopThread {
public:
    // On the loop's thread, before its loop: the signal may come from here
    // on. identity names the socket the loop serves, as noted elsewhere.
    void enter(mosquitto* mosq, const std::atomic<uint64_t>& identity);
    // On the loop's thread, after its loop: no signal is sent from here on.
    void leave();
    // Any thread: the signal, if the loop's thread is between enter() and leave().
    void interrupt();

private:
    std::mutex m_mutex;
    pthread_t m_thread{};  // guarded by m_mutex
    bool m_bAlive = false;  // guarded by m_mutex
};

}  // namespace kelmosquitto::detail
