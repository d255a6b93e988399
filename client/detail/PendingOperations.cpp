#include "PendingOperations.h"

#include <mosquitto.h>

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace kelmosquitto::detail {

namespace {

Outcome brokerAnswer(int reasonCode)
{
    Outcome outcome;
    outcome.status = reasonCode < 128 ? Outcome::Status::Succeeded : Outcome::Status::Refused;
    outcome.cause = Outcome::Cause::Broker;
    outcome.code = reasonCode;
    outcome.reason = mosquitto_reason_string(reasonCode);
    return outcome;
}

Outcome libraryFailure(int rc)
{
    Outcome outcome;
    outcome.code = rc;
    outcome.reason = mosquitto_strerror(rc);
    return outcome;
}

}  // namespace

PendingOperations::PendingOperations()
{
    m_entries.reserve(1024);
}

bool PendingOperations::reserve(std::size_t bytes, bool bTell, Outcome& refusal)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_nHeldMessages + 1 > m_limit.messages || m_nHeldBytes + bytes > m_limit.bytes) {
        // A program at the limit may try again at once: no text nobody reads.
        if (!bTell) {
            return false;
        }
        refusal.status = Outcome::Status::Failed;
        refusal.cause = Outcome::Cause::QueueLimit;
        refusal.code = MOSQ_ERR_NOMEM;
        refusal.reason = "queue limit reached: " + std::to_string(m_nHeldMessages) +
                         " messages, " + std::to_string(m_nHeldBytes) + " bytes held (limit " +
                         std::to_string(m_limit.messages) + " messages, " +
                         std::to_string(m_limit.bytes) + " bytes)";
        return false;
    }
    ++m_nHeldMessages;
    m_nHeldBytes += bytes;
    ++m_nCallsUnderWay;
    return true;
}

void PendingOperations::settlePublish(int rc, bool queued, int qos, int mid, std::size_t bytes,
                                      OnOutcome callback)
{
    Entry entry{std::move(callback), static_cast<uint32_t>(bytes), true, qos == 0};
    std::unique_lock<std::mutex> lock(m_mutex);
    auto early = queued ? m_early.find(mid) : m_early.end();
    const bool bWaits = queued && early == m_early.end();
    Outcome now;
    if (bWaits) {
        m_entries[mid] = std::move(entry);
    } else {
        release(entry);
        if (early != m_early.end()) {
            now = std::move(early->second);
            m_early.erase(early);
        } else {
            now = libraryFailure(rc);
        }
    }
    finishCall();
    lock.unlock();
    if (!bWaits && entry.callback) {
        entry.callback(now);
    }
}

void PendingOperations::begin()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_nCallsUnderWay;
}

void PendingOperations::settle(int rc, int mid, OnOutcome callback)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    auto early = rc == MOSQ_ERR_SUCCESS ? m_early.find(mid) : m_early.end();
    Outcome now;
    bool bNow = true;
    if (rc != MOSQ_ERR_SUCCESS) {
        now = libraryFailure(rc);
    } else if (early != m_early.end()) {
        now = std::move(early->second);
        m_early.erase(early);
    } else {
        m_entries[mid] = Entry{std::move(callback), 0, false};
        bNow = false;
    }
    finishCall();
    lock.unlock();
    if (bNow && callback) {
        callback(now);
    }
}

void PendingOperations::publishAcknowledged(int mid, int reasonCode)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    auto found = m_entries.find(mid);
    if (found == m_entries.end()) {
        if (m_nCallsUnderWay > 0) {
            m_early[mid] = brokerAnswer(reasonCode);
        }
        return;
    }
    OnOutcome callback = std::move(found->second.callback);
    release(found->second);
    m_entries.erase(found);
    lock.unlock();
    if (callback) {
        callback(brokerAnswer(reasonCode));
    }
}

void PendingOperations::subscribeAcknowledged(int mid, int count, const int* granted)
{
    Outcome outcome = brokerAnswer(0);
    outcome.granted.assign(granted, granted + (count > 0 ? count : 0));
    for (const int code : outcome.granted) {
        if (code >= 128) {
            outcome = brokerAnswer(code);
            outcome.granted.assign(granted, granted + count);
            break;
        }
    }
    answer(mid, std::move(outcome));
}

void PendingOperations::unsubscribeAcknowledged(int mid)
{
    answer(mid, brokerAnswer(0));
}

void PendingOperations::answer(int mid, Outcome outcome)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    auto found = m_entries.find(mid);
    if (found == m_entries.end() || found->second.bPublish) {
        if (found == m_entries.end() && m_nCallsUnderWay > 0) {
            m_early[mid] = std::move(outcome);
        }
        return;
    }
    OnOutcome callback = std::move(found->second.callback);
    m_entries.erase(found);
    lock.unlock();
    if (callback) {
        callback(outcome);
    }
}

void PendingOperations::connectionLost(int rc)
{
    std::unordered_map<int, Entry> lost;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        lost = takeEntries([](const Entry& entry) { return entry.bQos0; });
    }
    Outcome outcome;
    outcome.code = rc;
    outcome.reason = std::string("the connection ended before the message was written: ") +
                     mosquitto_strerror(rc);
    failInOrder(lost, outcome);
}

void PendingOperations::failAll(Outcome::Cause cause, int code, const char* reason)
{
    std::unordered_map<int, Entry> entries;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        entries = takeEntries([](const Entry&) { return true; });
    }
    Outcome outcome;
    outcome.cause = cause;
    outcome.code = code;
    outcome.reason = reason;
    failInOrder(entries, outcome);
}

template <typename Match>
std::unordered_map<int, PendingOperations::Entry> PendingOperations::takeEntries(Match match)
{
    std::unordered_map<int, Entry> taken;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (match(it->second)) {
            release(it->second);
            taken.emplace(it->first, std::move(it->second));
            it = m_entries.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

void PendingOperations::failInOrder(std::unordered_map<int, Entry>& entries,
                                    const Outcome& outcome)
{
    // In the order of the identifiers, which is the order of the calls
    // until they wrap.
    std::vector<std::pair<int, OnOutcome*>> ordered;
    ordered.reserve(entries.size());
    for (auto& [mid, entry] : entries) {
        if (entry.callback) {
            ordered.emplace_back(mid, &entry.callback);
        }
    }
    std::sort(ordered.begin(), ordered.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // One callback that throws keeps no other from its outcome.
    std::exception_ptr first;
    for (auto& [mid, callback] : ordered) {
        try {
            (*callback)(outcome);
        } catch (...) {
            if (!first) {
                first = std::current_exception();
            }
        }
    }
    if (first) {
        std::rethrow_exception(first);
    }
}

int PendingOperations::setLimit(const QueueLimit& limit)
{
    if (limit.messages == 0 || limit.messages > QueueLimit::kMostMessages || limit.bytes == 0) {
        return MOSQ_ERR_INVAL;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_limit = limit;
    return MOSQ_ERR_SUCCESS;
}

QueueLimit PendingOperations::limit() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_limit;
}

std::size_t PendingOperations::heldMessages() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nHeldMessages;
}

void PendingOperations::release(const Entry& entry)
{
    if (entry.bPublish) {
        --m_nHeldMessages;
        m_nHeldBytes -= entry.bytes;
    }
}

void PendingOperations::finishCall()
{
    // With no call under way, an answer nobody took belongs to an operation
    // made without a completion (a registry re-issue, a direct library call).
    if (--m_nCallsUnderWay == 0 && !m_early.empty()) {
        m_early.clear();
    }
}

}  // namespace kelmosquitto::detail
