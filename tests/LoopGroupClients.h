/*
 * Sets up many clients at once and judges them by counters instead of recorded text. makeClients
 * prepares handles and subscriptions but does not connect; once a loop serves the clients, their
 * handlers raise atomic counters, which the test thread polls through allReach and countBelow.
 * Publisher sends to the topics that makeClients subscribed, so both must be given the same
 * prefix. For large numbers, enoughDescriptors belongs before the connects and manyClientsConfig
 * supplies the broker's limits.
 */
#pragma once

// What the LoopGroup tests share: a client that counts what its handlers
// see, and the waits on many of them.

#include "Broker.h"
#include "DriverRuns.h"
#include "LoopedClient.h"
#include "Process.h"
#include "Tools.h"
#include <kelmosquitto/BrokerList.h>
#include <kelmosquitto/LoopGroup.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace testsupport;

namespace grouptests {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitized builds run ten times slower: a tenth of the clients.
constexpr int kManyClients = 200;
#else
constexpr int kManyClients = 2000;
#endif
constexpr int kSecondPort = 1885;

inline bool waitUntil(const std::function<bool()>& done, Clock::duration timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    // The condition is tested before the deadline, so a zero timeout still checks once, and a
    // condition met during the last sleep still counts.
    while (!done()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Three descriptors a client (its socket and the library's wake-up pair):
// the soft limit goes up to the hard one, in this test process alone.
inline bool enoughDescriptors(int clients, std::string& why)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // For 2000 clients this gives 2000 * 3 + 512 = 6512, where the 512 leaves room for the
    // process's other descriptors.
    const rlim_t needed = static_cast<rlim_t>(clients) * 3 + 512;
    if (limit.rlim_cur < needed && limit.rlim_max >= needed) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Read again because setrlimit can fail; the result rests on the limit really in force. The
    // text in why is filled in either way and has meaning only when false is returned.
    getrlimit(RLIMIT_NOFILE, &limit);
    why = "descriptor limit " + std::to_string(limit.rlim_cur) + " is below the " +
          std::to_string(needed) + " that " + std::to_string(clients) + " clients need";
    return limit.rlim_cur >= needed;
}

inline BrokerConfig manyClientsConfig(int port = kPlainPort)
{
    BrokerConfig config;
    config.plainPort = port;
    // -1 lifts the broker's connection limit. The long queue keeps it from dropping messages for
    // clients that fall behind.
    config.extraConfig = "max_connections -1\nmax_queued_messages 100000\n";
    return config;
}

// Counts what its handlers see, and checks that they never overlap and
// always run on one thread.
class CountingClient : public KelMosquitto {
public:
    void onConnect(int rc, int, const mosquitto_property*) override
    {
        const Inside inside(*this);
        if (rc == 0) {
            ++connects;
        }
    }
    void onSubscribe(int, int, const int*, const mosquitto_property*) override
    {
        const Inside inside(*this);
        ++subscribes;
    }
    void onMessage(const mosquitto_message* message, const mosquitto_property*) override
    {
        const Inside inside(*this);
        ++messages;
        // Comes after the count, so a message that throws is still counted. Unwinding destroys the
        // Inside object, so the exception does not look like an overlap later.
        if (throwOn.load() &&
            std::string(static_cast<const char*>(message->payload), message->payloadlen) == "throw") {
            throw std::runtime_error("told to");
        }
    }
    // Has no Inside, because the library also logs on whichever thread calls into it, and that
    // would be counted as a foreign handler thread.
    void onLog(int level, const char* str) override
    {
        if (level == MOSQ_LOG_ERR) {
            std::lock_guard<std::mutex> lock(m_mutex);
            errors.push_back(str);
        }
    }

    std::atomic<int> connects{0};
    std::atomic<int> subscribes{0};
    std::atomic<int> messages{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> otherThreads{0};
    std::atomic<bool> throwOn{false};
    std::vector<std::string> errors;
    std::thread::id handlerThread() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_thread;
    }

private:
    struct Inside {
        explicit Inside(CountingClient& client) : m_client(client)
        {
            // fetch_add returns the value before the addition: 0 for a handler that is alone, 1 or
            // more when another one is still running.
            if (m_client.m_nInside.fetch_add(1) != 0) {
                ++m_client.overlaps;
            }
            std::lock_guard<std::mutex> lock(m_client.m_mutex);
            // A default thread id means that no handler has run yet. The first one sets the thread
            // that later ones are compared with.
            if (m_client.m_thread == std::thread::id()) {
                m_client.m_thread = std::this_thread::get_id();
            } else if (m_client.m_thread != std::this_thread::get_id()) {
                ++m_client.otherThreads;
            }
        }
        ~Inside() { --m_client.m_nInside; }
        CountingClient& m_client;
    };

    mutable std::mutex m_mutex;
    std::atomic<int> m_nInside{0};
    std::thread::id m_thread;
};

// The clients hold atomics and a mutex and cannot be moved, so the vector keeps pointers and their
// addresses stay fixed as it grows.
inline std::vector<std::unique_ptr<CountingClient>> makeClients(int count, const std::string& prefix,
                                                         int protocol = MQTT_PROTOCOL_V311)
{
    std::vector<std::unique_ptr<CountingClient>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<CountingClient>());
        CountingClient& client = *clients.back();
        client.create(prefix + std::to_string(i));
        client.setProtocol(protocol);
        client.setReconnectDelay(1, 1, false);
        // One publish to "all" reaches the whole set, while prefix "a" and index 7 give "one/a7"
        // for a single client. With two records, subscribes rises by 2 per accepted connection.
        client.addSubscription(0, "all");
        client.addSubscription(0, "one/" + prefix + std::to_string(i));
    }
    return clients;
}

// The counter is chosen by member pointer, as in &CountingClient::messages. One client below the
// mark is enough to keep waiting.
inline bool allReach(const std::vector<std::unique_ptr<CountingClient>>& clients,
              std::atomic<int> CountingClient::*counter, int atLeast, Clock::duration timeout)
{
    return waitUntil(
        [&] {
            for (const auto& client : clients) {
                if (((*client).*counter).load() < atLeast) {
                    return false;
                }
            }
            return true;
        },
        timeout);
}

inline int countBelow(const std::vector<std::unique_ptr<CountingClient>>& clients,
               std::atomic<int> CountingClient::*counter, int atLeast)
{
    int below = 0;
    for (const auto& client : clients) {
        below += ((*client).*counter).load() < atLeast ? 1 : 0;
    }
    return below;
}

// A publisher under a DrainingLoop, whose poll takes sockets past FD_SETSIZE.
class Publisher {
public:
    explicit Publisher(int port = kPlainPort) : m_looped(LoopKind::Draining, "kel-group-pub")
    {
        // EXPECT is used because the ASSERT macros return from the function, which a constructor
        // does not allow.
        EXPECT_EQ(m_looped.client().connect("127.0.0.1", port, 60, ""), MOSQ_ERR_SUCCESS);
        m_looped.start();
        EXPECT_EQ(m_looped.client().waitConnected(5s).status, Outcome::Status::Succeeded);
    }
    void toEach(const std::string& prefix, int count, const std::string& payload)
    {
        for (int i = 0; i < count; ++i) {
            publishOrWait("one/" + prefix + std::to_string(i), payload);
        }
    }
    void publishOrWait(const std::string& topic, const std::string& payload)
    {
        // Past the queue limit the publish is refused: wait for room.
        while (m_looped.client().publish(topic, payload, 1) == MOSQ_ERR_NOMEM) {
            std::this_thread::sleep_for(1ms);
        }
    }

private:
    LoopedClient m_looped;
};

}  // namespace grouptests

using namespace grouptests;
