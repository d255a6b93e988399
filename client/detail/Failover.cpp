/*
 * Chooses the broker of each connection attempt and starts that attempt through the library.
 * start() works from what earlier attempts left behind: the rotation, told of their results by
 * failed() and lost(), and the MQTT 3.1.1 list that fallBack() extends. Both are guarded by
 * m_mutex, as is the record of the broker the library was last given.
 */
#include "Failover.h"

#include <mqtt_protocol.h>

#include <algorithm>

namespace kelmosquitto::detail {

void Failover::setBrokers(const BrokerList& brokers)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_rotation.reset(brokers);
}

bool Failover::rotates() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_rotation.size() > 1;
}

std::size_t Failover::size() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_rotation.size();
}

BrokerAddress Failover::current() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_rotation.empty()) {
        return BrokerAddress{"", 0};
    }
    return m_rotation.current();
}

int Failover::start(mosquitto* mosq, int keepalive, std::atomic<int>& libraryProtocol)
{
    // What the attempt needs, taken under the lock; the library's calls come
    // after it, since they take the library's locks, and its callback lock
    // is held where a handler asks current().
    BrokerAddress broker{"", 0};
    bool bSameBroker = false;
    bool bMqtt311 = false;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_rotation.empty()) {
            broker = m_rotation.current();
        }
        // The same broker again keeps the CONNECT properties of connect(); a
        // connect to another one makes the library drop them.
        bSameBroker = m_rotation.empty() || (m_bLibraryBroker && broker == m_libraryBroker);
        bMqtt311 = isMqtt311(broker);
    }
    // Set anew before each attempt, as the rotation may go from a 3.1.1 broker to one that still
    // gets MQTT 5.
    if (m_bFallback.load()) {
        const int version = bMqtt311 ? MQTT_PROTOCOL_V311 : MQTT_PROTOCOL_V5;
        if (mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, version) == MOSQ_ERR_SUCCESS) {
            libraryProtocol.store(version);
        }
    }
    // With brokers A and B, the first attempt at A is a full connect, a repeat at A a reconnect,
    // and a move to B a full connect again.
    if (bSameBroker) {
        return mosquitto_reconnect_async(mosq);
    }
    const int rc = mosquitto_connect_bind_async(mosq, broker.host.c_str(), broker.port,
                                                keepalive, nullptr);
    if (rc != MOSQ_ERR_INVAL) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_libraryBroker = broker;
        m_bLibraryBroker = true;
    }
    return rc;
}

bool Failover::failed()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_rotation.failed();
}

void Failover::lost()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_rotation.lost();
}

// A broker enters the list once, so its second refusal returns false. setBrokers() leaves the
// entries in place.
bool Failover::fallBack()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const BrokerAddress broker = m_rotation.empty() ? BrokerAddress{"", 0} : m_rotation.current();
    if (isMqtt311(broker)) {
        return false;
    }
    m_mqtt311.push_back(broker);
    return true;
}

bool Failover::isMqtt311() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return isMqtt311(m_rotation.empty() ? BrokerAddress{"", 0} : m_rotation.current());
}

// Takes no lock itself: the callers hold m_mutex, which cannot be locked twice by one thread.
bool Failover::isMqtt311(const BrokerAddress& broker) const
{
    return std::find(m_mqtt311.begin(), m_mqtt311.end(), broker) != m_mqtt311.end();
}

}  // namespace kelmosquitto::detail
