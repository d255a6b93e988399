#pragma once

#include <kelmosquitto/RegistryEntry.h>
#include <kelmosquitto/SubscriptionRecord.h>

#include <mosquitto.h>

#include <atomic>
#include <list>
#include <mutex>
#include <optional>
#include <string>

namespace kelmosquitto::detail {

// The subscription registry's changes and walks, on the records and the
// recursive mutex that the wrapper keeps for its derived classes.
//
// Every change is posted to a lock-free list and applied by the outermost
// holder of the mutex, in the order posted: a walk (the re-issue, which calls
// into the library and so into onLog on the same thread) never sees the
// list change under it, and a change made inside onLog, where the library
// holds the log lock that the walk waits for, never waits for the mutex.
class Registry {
public:
    Registry(std::list<SubscriptionRecord>& records, std::recursive_mutex& mutex);
    // Frees the property lists of the records and of changes not applied.
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    void add(SubscriptionRecord record);
    void clear();
    // Posts the removal of every record of topic; false when none has it.
    // Not from inside the log callback.
    bool remove(const std::string& topic);
    // Issues every record on mosq, dropping the results; under MQTT 3.1.1
    // and 3.1 with its QoS alone. Not from inside the log callback.
    void reissue(mosquitto* mosq);
    // A copy of the first record that match accepts; inside the log
    // callback none while another thread holds the mutex.
    template <typename Match>
    std::optional<RegistryEntry> find(Match match) const;

private:
    // A record to append, a clear, or the removal of every record of record.topic.
    struct Change {
        Change* next = nullptr;
        bool bClear = false;
        bool bRemove = false;
        SubscriptionRecord record;
    };
    // Queues the change and applies it when this thread can take the mutex.
    void post(Change* change);
    void lock();
    // Applies the pending changes when it releases the outermost hold.
    void unlock();
    void applyPending();  // under the mutex, outside any walk
    // Locks for a reader; false inside the log callback when another holds it.
    bool lockToRead() const;
    static RegistryEntry entryOf(const SubscriptionRecord& record);

    std::list<SubscriptionRecord>& m_records;  // guarded by m_mutex
    std::recursive_mutex& m_mutex;
    std::atomic<Change*> m_pPending{nullptr};  // newest first; lock-free pushes
    int m_nHolds = 0;  // depth of m_mutex held through lock(); guarded by it
};

template <typename Match>
std::optional<RegistryEntry> Registry::find(Match match) const
{
    if (!lockToRead()) {
        return std::nullopt;
    }
    std::lock_guard<std::recursive_mutex> lock(m_mutex, std::adopt_lock);
    for (const SubscriptionRecord& record : m_records) {
        if (match(record)) {
            return entryOf(record);
        }
    }
    return std::nullopt;
}

}  // namespace kelmosquitto::detail
