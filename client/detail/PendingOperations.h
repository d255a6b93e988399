#pragma once

#include <kelmosquitto/Outcome.h>
#include <kelmosquitto/QueueLimit.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace kelmosquitto::detail {

// The operations of one client that wait for the broker, keyed by message
// identifier, and the count of publishes it holds against its QueueLimit.
// Callbacks are always called with no lock of this object held.
//
// The broker's answer can reach the loop thread before the library call
// that made the identifier has returned it; such an answer is kept while a
// call is under way and taken by that call when it settles.
class PendingOperations {
public:
    PendingOperations();

    // Makes room for a publish of bytes before the library call, or returns
    // false when the limit is reached, filling refusal when bTell.
    bool reserve(std::size_t bytes, bool bTell, Outcome& refusal);
    // After the library call of a reserved publish: rc is its code, queued
    // whether the library holds the message (success, or at QoS 1 and 2 a
    // failure to send what it had queued). Calls the callback now when the
    // publish is over.
    void settlePublish(int rc, bool queued, int qos, int mid, std::size_t bytes,
                       OnOutcome callback);
    // Subscribe and unsubscribe: before the library call, and after it.
    void begin();
    void settle(int rc, int mid, OnOutcome callback);

    // The broker's answers, from the dispatch.
    void publishAcknowledged(int mid, int reasonCode);
    void subscribeAcknowledged(int mid, int count, const int* granted);
    void unsubscribeAcknowledged(int mid);

    // A lost connection: the library drops the QoS 0 packets it had not
    // written and forgets the subscribes and unsubscribes it had sent, and
    // they fail with rc; QoS 1 and 2 go out again after the reconnect.
    void connectionLost(int rc);
    // Every pending operation fails with cause, in the order of their identifiers.
    void failAll(Outcome::Cause cause, int code, const char* reason);
    // The same after disconnect(); the QoS 1 and 2 messages, which the
    // library keeps and sends again at a later connect, stay counted
    // against the limit until it has (their acknowledgement comes then).
    void disconnected(const char* reason);

    int setLimit(const QueueLimit& limit);
    QueueLimit limit() const;
    std::size_t heldMessages() const;
    // An operation waits for the broker's answer: a QoS 1 or 2 publish, a
    // subscribe, an unsubscribe (QoS 0 ones are done once written).
    bool awaiting() const;

private:
    struct Entry {
        OnOutcome callback;
        uint32_t bytes = 0;
        bool bPublish = true;
        int qos = 0;  // of a publish
    };
    // Takes the entries that match out of the map, under m_mutex.
    template <typename Match>
    std::unordered_map<int, Entry> takeEntries(Match match);
    static void failInOrder(std::unordered_map<int, Entry>& entries, const Outcome& outcome);
    // Takes the entry's place in the count; under m_mutex.
    void release(const Entry& entry);
    // Takes the place of a message the library kept after a disconnect, if
    // mid is one; under m_mutex.
    void releaseKept(int mid);
    // An answer for mid: the waiting entry's callback with outcome, or kept
    // as early while a call is under way.
    void answer(int mid, Outcome outcome);
    void finishCall();  // under m_mutex

    mutable std::mutex m_mutex;
    std::unordered_map<int, Entry> m_entries;
    std::unordered_map<int, Outcome> m_early;
    QueueLimit m_limit;
    std::size_t m_nHeldMessages = 0;
    std::size_t m_nHeldBytes = 0;
    std::size_t m_nAwaited = 0;  // entries answered by the broker: all but QoS 0
    // Messages the library kept after a disconnect: identifier and bytes,
    // in the counts above until their acknowledgement.
    std::unordered_map<int, uint32_t> m_kept;
    int m_nCallsUnderWay = 0;
};

}  // namespace kelmosquitto::detail
