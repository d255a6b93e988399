#pragma once

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace kelmosquitto::detail {

struct Core;

// The bound of a disconnect(): its DISCONNECT written and the broker's close
// read within KelMosquitto::kCloseTimeout of the call. A broker that reads
// nothing leaves the DISCONNECT behind a full socket, where the library
// would keep it until the keep-alive ends the connection; past the bound the
// connection's socket is shut down, the loop's next read or write ends it,
// and the disconnect callback gets MOSQ_ERR_TIMEOUT in place of 0. A bound
// DrainingLoop gives up itself (giveUp); under the library's loops a thread
// of this object's does, the first disconnect() of a client starting it.
// Any thread.
class DisconnectBound {
public:
    explicit DisconnectBound(Core& core) : m_core(core) {}
    // stopWatching().
    ~DisconnectBound();
    DisconnectBound(const DisconnectBound&) = delete;
    DisconnectBound& operator=(const DisconnectBound&) = delete;

    // A disconnect() while a connection is up; bWatch: no loop of the
    // wrapper's gives up itself. One that comes while a bound runs keeps it.
    void start(bool bWatch);
    // connect(), reconnect(), the end of the connection: no bound runs.
    void clear();
    // Ends the thread; before the handle goes.
    void stopWatching();
    // What is left of the bound, for the broker's close; kCloseTimeout when
    // none runs.
    std::chrono::milliseconds left() const;
    // Once the bound has passed: the socket shut down, once per bound; true
    // when it did. bOnLoopThread: called by the loop, which alone closes the
    // socket, so that it needs no check of its identity.
    bool giveUp(bool bOnLoopThread);

private:
    using Clock = std::chrono::steady_clock;
    static constexpr int64_t kNone = 0;

    bool passed() const;
    void watch();

    Core& m_core;
    std::atomic<int64_t> m_nDeadline{kNone};  // steady clock ticks; kNone: none runs
    std::atomic<bool> m_bGivenUp{false};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::thread m_watcher;  // guarded by m_mutex
    bool m_bQuit = false;   // guarded by m_mutex
};

}  // namespace kelmosquitto::detail
