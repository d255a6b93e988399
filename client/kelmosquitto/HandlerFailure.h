#pragma once

#include <exception>
#include <mutex>
#include <string>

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
    // is true once for it.
    void deferReport();
    bool takeUnreported();

private:
    mutable std::mutex m_mutex;
    std::exception_ptr m_pFailure;  // guarded by m_mutex
    std::string m_strText;          // guarded by m_mutex
    bool m_bUnreported = false;     // guarded by m_mutex
};
