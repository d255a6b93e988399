#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace kelmosquitto::detail {

class OrderlyClose;
class WakeTarget;

// The wrapper's side of the DrainingLoop bound to it: the loop's wake, its
// stop flag and the thread that runs it, so that the wrapper's calls wake
// the loop and a throwing handler stops it without the wrapper knowing the
// loop's class. Any thread.
class LoopBinding {
public:
    explicit LoopBinding(OrderlyClose& closing) : m_closing(closing) {}

    // A loop with the wake wakeFd and the stop flag stop binds itself; unbind() before it goes.
    void bind(int wakeFd, std::atomic<bool>& stop);
    // A loop of many clients binds the target that wakes it for this one.
    void bind(WakeTarget& target, std::atomic<bool>& stop);
    void unbind();
    // A loop is bound.
    bool bound() const { return m_bBound.load(std::memory_order_acquire); }
    // The thread in run(), or none.
    void runsOn(std::thread::id thread) { m_loopThread.store(thread); }
    // The caller is the bound loop's thread: a handler of that loop.
    bool onLoopThread() const
    {
        return m_bBound.load(std::memory_order_acquire) &&
               m_loopThread.load() == std::this_thread::get_id();
    }

    // Wakes the bound loop, unless the caller is its thread, so that it
    // writes what a wrapper call has queued. Without a bound loop (the
    // library's own loops) this is one load.
    void wakeFromOutside();
    // Makes the bound loop's run() return within a poll: it also cuts an
    // orderly close short. False when no loop is bound.
    bool stop();
    // The wake itself, from any thread.
    static void wake(int wakeFd);

private:
    void wakeLocked();  // under m_mutex

    OrderlyClose& m_closing;
    std::mutex m_mutex;  // keeps the descriptor open while a wake writes to it
    int m_nWakeFd = -1;                      // guarded by m_mutex
    WakeTarget* m_pTarget = nullptr;         // guarded by m_mutex
    std::atomic<bool>* m_pStop = nullptr;    // guarded by m_mutex
    std::atomic<bool> m_bBound{false};
    std::atomic<std::thread::id> m_loopThread{};
};

}  // namespace kelmosquitto::detail
