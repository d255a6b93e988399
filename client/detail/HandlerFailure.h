#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string>

namespace kelmosquitto::detail {

// The first exception that a handler of a client threw, kept for the
// program (KelMosquitto::takeHandlerException, DrainingLoop::run), with a
// line that says which handler and what it threw. Any thread.
class HandlerFailure {
public:
    // Keeps failure unless one is kept already; true when it was kept.
    bool record(std::exception_ptr failure, const char* handler);
    // The kept exception, and clears it; null when none.
    std::exception_ptr take();
    bool pending() const;
    // "onMessage threw: WHAT" of the latest record, kept or not.
    std::string text() const;
    // Marks the latest record as waiting for its report; takeUnreported()
    // is true once for it. The dispatch asks before every event: a load
    // while there is none.
    void deferReport() { m_bUnreported.store(true, std::memory_order_release); }
    bool takeUnreported()
    {
        return m_bUnreported.load(std::memory_order_relaxed) &&
               m_bUnreported.exchange(false, std::memory_order_acquire);
    }

private:
    mutable std::mutex m_mutex;
    std::exception_ptr m_pFailure;  // guarded by m_mutex
    std::string m_strText;          // guarded by m_mutex
    std::atomic<bool> m_bUnreported{false};
};

}  // namespace kelmosquitto::detail
