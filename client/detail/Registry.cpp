#include "Registry.h"

#include "LogScope.h"

#include <cassert>
#include <utility>

namespace kelmosquitto::detail {

Registry::Registry(std::list<SubscriptionRecord>& records, std::recursive_mutex& mutex)
    : m_records(records), m_mutex(mutex)
{
}

Registry::~Registry()
{
    // The records own their lists, which nothing can reach once the client
    // is gone.
    for (SubscriptionRecord& record : m_records) {
        mosquitto_property_free_all(&record.props);
    }
    Change* change = m_pPending.exchange(nullptr);
    while (change != nullptr) {
        Change* next = change->next;
        mosquitto_property_free_all(&change->record.props);
        delete change;
        change = next;
    }
}

void Registry::add(SubscriptionRecord record)
{
    auto* change = new Change;
    change->record = std::move(record);
    post(change);
}

void Registry::clear()
{
    auto* change = new Change;
    change->bClear = true;
    post(change);
}

bool Registry::remove(const std::string& topic)
{
    lock();
    if (m_nHolds == 1) {
        applyPending();
    }
    bool bFound = false;
    for (const SubscriptionRecord& record : m_records) {
        bFound = bFound || record.topic == topic;
    }
    if (bFound) {
        auto* change = new Change;
        change->bRemove = true;
        change->record.topic = topic;
        post(change);
    }
    unlock();
    return bFound;
}

void Registry::reissue(mosquitto* mosq)
{
    // Each subscribe logs, and the library's log lock is not re-entrant.
    assert(!LogScope::active() && "resubscribeAll called from onLog");
    if (LogScope::active()) {
        return;
    }
    lock();
    for (SubscriptionRecord& record : m_records) {
        const int rc = mosquitto_subscribe_v5(mosq, &record.mid, record.topic.c_str(), record.qos,
                                              record.options, record.props);
        // Not MQTT 5: the filter at its QoS still matters more than the rest.
        if (rc == MOSQ_ERR_NOT_SUPPORTED) {
            mosquitto_subscribe_v5(mosq, &record.mid, record.topic.c_str(), record.qos, 0, nullptr);
        }
    }
    unlock();
}

bool Registry::lockToRead() const
{
    // Inside onLog the holder may be waiting for the log lock: never wait.
    if (LogScope::active()) {
        return m_mutex.try_lock();
    }
    m_mutex.lock();
    return true;
}

RegistryEntry Registry::entryOf(const SubscriptionRecord& record)
{
    RegistryEntry entry;
    entry.mid = record.mid;
    entry.topic = record.topic;
    entry.options = SubscriptionOptions::fromBits(record.qos, record.options);
    entry.options.properties = PropertyList::copyOf(record.props);
    return entry;
}

void Registry::post(Change* change)
{
    Change* head = m_pPending.load();
    do {
        change->next = head;
    } while (!m_pPending.compare_exchange_weak(head, change));
    if (!LogScope::active()) {
        lock();
    } else if (!m_mutex.try_lock()) {
        // The holder applies the change when it lets go.
        return;
    } else {
        ++m_nHolds;
    }
    unlock();
}

void Registry::lock()
{
    m_mutex.lock();
    ++m_nHolds;
}

void Registry::unlock()
{
    for (;;) {
        // Only the outermost holder applies changes: an inner hold is a
        // handler inside the re-issue, whose walk must not see the list change.
        if (m_nHolds == 1) {
            applyPending();
        }
        const bool outermost = --m_nHolds == 0;
        m_mutex.unlock();
        // Pairs with the push before try_lock in post(): one of the two sees the other.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        // A change posted by a thread that found the lock taken, after the
        // last look at the pending list, is applied here; if the lock is taken
        // again meanwhile, that holder applies it.
        if (!outermost || m_pPending.load() == nullptr || !m_mutex.try_lock()) {
            return;
        }
        ++m_nHolds;
    }
}

void Registry::applyPending()
{
    // Newest first on the stack: reverse to apply in the order posted.
    Change* change = m_pPending.exchange(nullptr);
    Change* ordered = nullptr;
    while (change != nullptr) {
        Change* next = change->next;
        change->next = ordered;
        ordered = change;
        change = next;
    }
    while (ordered != nullptr) {
        Change* next = ordered->next;
        if (ordered->bClear) {
            for (SubscriptionRecord& record : m_records) {
                mosquitto_property_free_all(&record.props);
            }
            m_records.clear();
        } else if (ordered->bRemove) {
            m_records.remove_if([&](SubscriptionRecord& record) {
                const bool bMatch = record.topic == ordered->record.topic;
                if (bMatch) {
                    mosquitto_property_free_all(&record.props);
                }
                return bMatch;
            });
        } else {
            m_records.push_back(std::move(ordered->record));
        }
        delete ordered;
        ordered = next;
    }
}

}  // namespace kelmosquitto::detail
