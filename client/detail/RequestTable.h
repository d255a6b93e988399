#pragma once

#include <kelmosquitto/Reply.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace kelmosquitto::detail {

// The requests of a Requester that wait for their answer, by identifier,
// with their deadlines. One thread of its own ends those whose deadline
// passes. Whoever takes an entry out (an answer, a publish outcome, the
// deadline, the end) is the one that ends it: each gets exactly one reply.
// Callbacks run with no lock held.
class RequestTable {
public:
    using Clock = std::chrono::steady_clock;

    RequestTable();
    // Ends every request still waiting with ClientGone.
    ~RequestTable();
    RequestTable(const RequestTable&) = delete;
    RequestTable& operator=(const RequestTable&) = delete;

    // False, adding nothing, when limit requests wait already.
    bool add(uint64_t id, Clock::time_point deadline, OnReply onReply, std::size_t limit);
    // Ends request id with reply; false when it no longer waits.
    bool finish(uint64_t id, const Reply& reply);
    void finishAll(const Reply& reply);
    std::size_t size() const;

private:
    struct Entry {
        OnReply onReply;
        std::multimap<Clock::time_point, uint64_t>::iterator deadline;
    };

    void keepDeadlines();

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::unordered_map<uint64_t, Entry> m_entries;
    std::multimap<Clock::time_point, uint64_t> m_deadlines;
    bool m_bStop = false;
    std::thread m_thread;
};

}  // namespace kelmosquitto::detail
