/*
 * Matches each publish, subscribe and unsubscribe with its answer by message identifier, and keeps
 * the publishes in flight within a message and byte limit. A caller announces an operation with
 * reserve() or begin() before the library call and ends it with settlePublish() or settle(), which
 * either file an entry or report the outcome at once. The acknowledgement methods, or the ones for
 * a lost or closed connection, later take the entry out and run its callback. One mutex guards the
 * maps and counters. Callbacks run after it is released, because it is not recursive and a
 * callback may start another operation here.
 */
#include "PendingOperations.h"

#include "CallEach.h"

#include <kelmosquitto/ErrorText.h>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace kelmosquitto::detail {

namespace {

// Reason codes from 128 up are refusals in MQTT 5; lower ones count as success even when not 0, so
// 16 (no matching subscribers) gives Succeeded with code 16.
Outcome brokerAnswer(int reasonCode)
{
    Outcome outcome;
    outcome.status = reasonCode < 128 ? Outcome::Status::Succeeded : Outcome::Status::Refused;
    outcome.cause = Outcome::Cause::Broker;
    outcome.code = reasonCode;
    outcome.reason = mosquitto_reason_string(reasonCode);
    return outcome;
}

// The broker's answer to a publish of qos. Under MQTT 5 a PUBCOMP may say
// 146 (packet identifier not found) when a broker that lost the session
// gets the PUBREL: the library sends PUBREL only after the PUBREC, from
// which on the message was the broker's, and 146 is no reason code of a
// PUBREC.
Outcome publishAnswer(int qos, int reasonCode)
{
    if (qos != 2 || reasonCode != MQTT_RC_PACKET_ID_NOT_FOUND) {
        return brokerAnswer(reasonCode);
    }
    Outcome outcome = brokerAnswer(reasonCode);
    // Only status and reason change: code stays 146, so a callback can still tell this case from a
    // plain success.
    outcome.status = Outcome::Status::Succeeded;
    outcome.reason = "the broker had taken the message (PUBREC); the PUBCOMP came with 146, "
                     "packet identifier not found, from a broker that no longer had the session";
    return outcome;
}

Outcome libraryFailure(int rc)
{
    return Outcome::failure(Outcome::Cause::Library, rc, errorText(rc));
}

}  // namespace

PendingOperations::PendingOperations()
{
    // Room for 1024 entries up front, so the map does not rehash while the mutex is held until it
    // grows past that.
    m_entries.reserve(1024);
}

bool PendingOperations::reserve(std::size_t bytes, bool bTell, Outcome& refusal)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Filling the limit exactly is allowed: with 900 of 1000 bytes held, a publish of 100 passes
    // and one of 101 is refused. Messages kept since a disconnect count here too.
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
        if (!m_kept.empty()) {
            refusal.reason += ", " + std::to_string(m_kept.size()) +
                              " of them kept by the library since a disconnect";
        }
        return false;
    }
    // The place is taken before the library call, so publishes running in parallel cannot pass the
    // limit together. Each true from here needs one settlePublish(), which ends the call and
    // either keeps the place for the entry or gives it back; a refused publish must not settle.
    ++m_nHeldMessages;
    m_nHeldBytes += bytes;
    ++m_nCallsUnderWay;
    return true;
}

void PendingOperations::settlePublish(int rc, bool queued, int qos, int mid, std::size_t bytes,
                                      OnOutcome callback)
{
    Entry entry{std::move(callback), static_cast<uint32_t>(bytes), true, qos};
    std::unique_lock<std::mutex> lock(m_mutex);
    // The identifiers came round: the library no longer tells the two apart.
    releaseKept(mid);
    auto early = queued ? m_early.find(mid) : m_early.end();
    // A queued publish waits even when rc is an error, since the library still holds the message;
    // rc is reported only when it was not queued.
    const bool bWaits = queued && early == m_early.end();
    Outcome now;
    if (bWaits) {
        m_nAwaited += entry.qos == 0 ? 0 : 1;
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
    // Has to follow the lookup in m_early: when this is the last call under way, finishCall()
    // empties that map and would throw the answer away.
    finishCall();
    lock.unlock();
    // When the publish waits, the callback has moved into m_entries, so the local entry is not
    // used again.
    if (!bWaits && entry.callback) {
        entry.callback(now);
    }
}

void PendingOperations::begin()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // From here until settle(), an answer with an unknown identifier is kept in m_early. A begin()
    // without its settle() would leave the count above zero, and m_early would no longer be
    // emptied.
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
        // Not a publish and 0 bytes: release() then leaves the held counts alone, as reserve()
        // never counted this operation.
        m_entries[mid] = Entry{std::move(callback), 0, false};
        ++m_nAwaited;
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
        // A message kept since a disconnect has no callback left, as disconnected() has already
        // reported it; its acknowledgement only frees its place in the limit.
        if (m_kept.count(mid) != 0) {
            releaseKept(mid);
        } else if (m_nCallsUnderWay > 0) {
            m_early[mid] = brokerAnswer(reasonCode);
        }
        return;
    }
    // The callback and QoS are copied out first, because erase() ends the entry's life and both
    // are needed after the unlock.
    OnOutcome callback = std::move(found->second.callback);
    const int qos = found->second.qos;
    release(found->second);
    m_nAwaited -= found->second.qos == 0 ? 0 : 1;
    m_entries.erase(found);
    lock.unlock();
    if (callback) {
        callback(publishAnswer(qos, reasonCode));
    }
}

void PendingOperations::subscribeAcknowledged(int mid, int count, const int* granted)
{
    Outcome outcome = brokerAnswer(0);
    outcome.granted.assign(granted, granted + (count > 0 ? count : 0));
    for (const int code : outcome.granted) {
        // One refused filter makes the whole outcome Refused, with the first refusing code:
        // granted {1, 135, 0} gives code 135 and still lists all three. The break is required,
        // since assigning outcome replaces the vector this loop walks.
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
    // An identifier that belongs to a waiting publish is not answered by a subscribe or
    // unsubscribe acknowledgement: the entry stays and the answer is dropped.
    if (found == m_entries.end() || found->second.bPublish) {
        if (found == m_entries.end() && m_nCallsUnderWay > 0) {
            m_early[mid] = std::move(outcome);
        }
        return;
    }
    OnOutcome callback = std::move(found->second.callback);
    --m_nAwaited;
    m_entries.erase(found);
    lock.unlock();
    if (callback) {
        callback(outcome);
    }
}

void PendingOperations::connectionLost(int rc)
{
    std::unordered_map<int, Entry> unwritten;
    std::unordered_map<int, Entry> unanswered;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Both groups leave the map under one lock. QoS 1 and 2 publishes stay in m_entries with
        // their places, to be answered after the reconnect.
        unwritten = takeEntries([](const Entry& entry) { return entry.bPublish && entry.qos == 0; });
        unanswered = takeEntries([](const Entry& entry) { return !entry.bPublish; });
    }
    const std::string text = errorText(rc);
    std::exception_ptr first;
    try {
        failInOrder(unwritten, Outcome::failure(Outcome::Cause::Library, rc,
                                                "the connection ended before the message was "
                                                "written: " + text));
    } catch (...) {
        // Held back so that a throwing callback in the first group does not keep the second from
        // its outcomes; rethrown once both are done.
        first = std::current_exception();
    }
    // The library does not send them again after the reconnect.
    failInOrder(unanswered, Outcome::failure(Outcome::Cause::Library, rc,
                                             "the connection ended before the broker's answer, "
                                             "and it is not sent again: " + text));
    if (first) {
        std::rethrow_exception(first);
    }
}

void PendingOperations::failAll(Outcome::Cause cause, int code, const char* reason)
{
    std::unordered_map<int, Entry> entries;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        entries = takeEntries([](const Entry&) { return true; });
    }
    failInOrder(entries, Outcome::failure(cause, code, reason));
}

void PendingOperations::disconnected(const char* reason)
{
    std::unordered_map<int, Entry> entries;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        entries = takeEntries([](const Entry&) { return true; });
        // takeEntries() released every publish, so the kept ones are counted again under the same
        // lock, before a reserve() can use their room. With publishes of 10 bytes at QoS 0, 20 at
        // QoS 1 and 30 at QoS 2, the counts go from 3 and 60 to 0, then to 2 and 50.
        for (const auto& [mid, entry] : entries) {
            if (entry.bPublish && entry.qos > 0) {
                m_kept[mid] = entry.bytes;
                ++m_nHeldMessages;
                m_nHeldBytes += entry.bytes;
            }
        }
    }
    failInOrder(entries, Outcome::failure(Outcome::Cause::Disconnected, MOSQ_ERR_NO_CONN, reason));
}

template <typename Match>
std::unordered_map<int, PendingOperations::Entry> PendingOperations::takeEntries(Match match)
{
    std::unordered_map<int, Entry> taken;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (match(it->second)) {
            release(it->second);
            // A subscribe or unsubscribe, or a publish of QoS 1 or 2.
            m_nAwaited -= !it->second.bPublish || it->second.qos > 0 ? 1 : 0;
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
            // Pointers into entries stay valid, as the map is not changed until the callbacks are
            // done.
            ordered.emplace_back(mid, &entry.callback);
        }
    }
    std::sort(ordered.begin(), ordered.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // One callback that throws keeps no other from its outcome.
    callEach(ordered, [&outcome](std::pair<int, OnOutcome*>& entry) { (*entry.second)(outcome); });
}

int PendingOperations::setLimit(const QueueLimit& limit)
{
    if (limit.messages == 0 || limit.messages > QueueLimit::kMostMessages || limit.bytes == 0) {
        return MOSQ_ERR_INVAL;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // A limit below what is already held drops nothing; reserve() refuses until enough places are
    // released.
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
    // Kept messages are left out here although they use up the limit, so this can be 0 while
    // reserve() still refuses. Publishes reserved but not yet settled are included.
    return m_nHeldMessages - m_kept.size();
}

bool PendingOperations::awaiting() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nAwaited > 0;
}

void PendingOperations::release(const Entry& entry)
{
    if (entry.bPublish) {
        --m_nHeldMessages;
        m_nHeldBytes -= entry.bytes;
    }
}

void PendingOperations::releaseKept(int mid)
{
    auto kept = m_kept.find(mid);
    if (kept != m_kept.end()) {
        --m_nHeldMessages;
        m_nHeldBytes -= kept->second;
        m_kept.erase(kept);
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
