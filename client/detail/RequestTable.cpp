/*
 * Keeps two maps in step under one mutex: the requests by identifier, and their deadlines in time
 * order. Each request holds the iterator of its deadline, so finish drops both without searching
 * the deadlines. Callbacks are moved out under the mutex and called after its release, so they may
 * call add, finish or size themselves.
 */
#include "detail/RequestTable.h"

#include <utility>
#include <vector>

namespace kelmosquitto::detail {

// The thread uses the mutex and both maps at once: m_thread must stay the last member declared, so
// that it starts after they are built.
RequestTable::RequestTable() : m_thread([this] { keepDeadlines(); }) {}

RequestTable::~RequestTable()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex, so that the thread cannot test m_bStop, miss the notification and
        // then sleep on.
        m_bStop = true;
    }
    m_changed.notify_all();
    m_thread.join();
    finishAll(Reply::failure(Reply::Status::ClientGone, 0, "the requester was destroyed"));
}

bool RequestTable::add(uint64_t id, Clock::time_point deadline, OnReply onReply, std::size_t limit)
{
    bool bFirst = false;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_entries.size() >= limit) {
            return false;
        }
        const auto at = m_deadlines.emplace(deadline, id);
        // Equal deadlines go in behind those already there: with 10 s waiting, a new 5 s comes
        // first and wakes the thread, another 10 s does not.
        bFirst = at == m_deadlines.begin();
        m_entries.emplace(id, Entry{std::move(onReply), at});
    }
    // Only an earlier first deadline changes how long the thread sleeps.
    if (bFirst) {
        m_changed.notify_one();
    }
    return true;
}

bool RequestTable::finish(uint64_t id, const Reply& reply)
{
    OnReply onReply;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_entries.find(id);
        if (found == m_entries.end()) {
            return false;
        }
        onReply = std::move(found->second.onReply);
        m_deadlines.erase(found->second.deadline);
        m_entries.erase(found);
    }
    if (onReply) {
        onReply(reply);
    }
    return true;
}

void RequestTable::finishAll(const Reply& reply)
{
    std::vector<OnReply> ended;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& entry : m_entries) {
            ended.push_back(std::move(entry.second.onReply));
        }
        m_entries.clear();
        m_deadlines.clear();
    }
    for (const OnReply& onReply : ended) {
        if (onReply) {
            onReply(reply);
        }
    }
}

std::size_t RequestTable::size() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}

void RequestTable::keepDeadlines()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_bStop) {
        if (m_deadlines.empty()) {
            m_changed.wait(lock);
            continue;
        }
        // A copy, since finish may erase this node while the wait has the mutex released.
        const Clock::time_point first = m_deadlines.begin()->first;
        if (Clock::now() < first) {
            m_changed.wait_until(lock, first);
            continue;
        }
        std::vector<OnReply> expired;
        const Clock::time_point now = Clock::now();
        // With deadlines 5, 7 and 12 and now at 8, this takes 5 and 7 and leaves 12 for the next
        // round.
        while (!m_deadlines.empty() && m_deadlines.begin()->first <= now) {
            const auto found = m_entries.find(m_deadlines.begin()->second);
            expired.push_back(std::move(found->second.onReply));
            m_entries.erase(found);
            m_deadlines.erase(m_deadlines.begin());
        }
        lock.unlock();
        const Reply timedOut = Reply::failure(Reply::Status::TimedOut, 0, "no answer within the timeout");
        for (const OnReply& onReply : expired) {
            if (onReply) {
                onReply(timedOut);
            }
        }
        lock.lock();
    }
}

}  // namespace kelmosquitto::detail
