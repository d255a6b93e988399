#pragma once

#include "BrokerRotation.h"

#include <kelmosquitto/BrokerList.h>

#include <mosquitto.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

namespace kelmosquitto::detail {

// A DrainingLoop's choice of broker for each connection attempt: the list
// and its rotation, and which brokers were found to refuse MQTT 5. Without a
// list every attempt goes to the broker of the last connect().
class Failover {
public:
    void setBrokers(const BrokerList& brokers);
    // Whether a list of two or more is set: only then does a lost
    // connection or a failed attempt move on at once.
    bool rotates() const;
    std::size_t size() const;
    // The broker of the attempt at hand; an empty host without a list.
    BrokerAddress current() const;

    // Starts a non-blocking connect to the current broker (the name lookup
    // still blocks, in the library). Returns the library's code. Holds no
    // lock of its own across the library's calls, which take the library's
    // locks, while a handler under its callback lock may ask current().
    // libraryProtocol gets the version that the fallback sets.
    int start(mosquitto* mosq, int keepalive, std::atomic<int>& libraryProtocol);
    // The attempt failed: true when a whole round has failed.
    bool failed();
    // A connection that held is lost.
    void lost();

    void setProtocolFallback(bool bOn) { m_bFallback.store(bOn); }
    bool protocolFallback() const { return m_bFallback.load(); }
    // The current broker refused MQTT 5: its next attempts use MQTT 3.1.1.
    // False when it was so already (the refusal was something else).
    bool fallBack();
    // Whether the current broker's attempts use MQTT 3.1.1 already.
    bool isMqtt311() const;

private:
    bool isMqtt311(const BrokerAddress& broker) const;  // under m_mutex

    mutable std::mutex m_mutex;
    BrokerRotation m_rotation;              // guarded by m_mutex
    std::vector<BrokerAddress> m_mqtt311;   // guarded by m_mutex; {} stands for connect()'s
    BrokerAddress m_libraryBroker;          // guarded by m_mutex; the library's, if ours
    bool m_bLibraryBroker = false;          // guarded by m_mutex
    std::atomic<bool> m_bFallback{false};
};

}  // namespace kelmosquitto::detail
