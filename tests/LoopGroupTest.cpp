// Many clients on a few threads: thousands connect, get their messages and
// come back with their subscriptions after a broker restart; clients come
// and go during a flood; a broker list fails over for all at once; each
// client's end is told as DrainingLoop's run() would tell it.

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

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitized builds run ten times slower: a tenth of the clients.
constexpr int kManyClients = 200;
#else
constexpr int kManyClients = 2000;
#endif
constexpr int kSecondPort = 1885;

bool waitUntil(const std::function<bool()>& done, Clock::duration timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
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
bool enoughDescriptors(int clients, std::string& why)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t needed = static_cast<rlim_t>(clients) * 3 + 512;
    if (limit.rlim_cur < needed && limit.rlim_max >= needed) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    getrlimit(RLIMIT_NOFILE, &limit);
    why = "descriptor limit " + std::to_string(limit.rlim_cur) + " is below the " +
          std::to_string(needed) + " that " + std::to_string(clients) + " clients need";
    return limit.rlim_cur >= needed;
}

BrokerConfig manyClientsConfig(int port = kPlainPort)
{
    BrokerConfig config;
    config.plainPort = port;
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
        if (throwOn.load() &&
            std::string(static_cast<const char*>(message->payload), message->payloadlen) == "throw") {
            throw std::runtime_error("told to");
        }
    }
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
            if (m_client.m_nInside.fetch_add(1) != 0) {
                ++m_client.overlaps;
            }
            std::lock_guard<std::mutex> lock(m_client.m_mutex);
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

std::vector<std::unique_ptr<CountingClient>> makeClients(int count, const std::string& prefix,
                                                         int protocol = MQTT_PROTOCOL_V311)
{
    std::vector<std::unique_ptr<CountingClient>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<CountingClient>());
        CountingClient& client = *clients.back();
        client.create(prefix + std::to_string(i));
        client.setProtocol(protocol);
        client.setReconnectDelay(1, 1, false);
        client.addSubscription(0, "all");
        client.addSubscription(0, "one/" + prefix + std::to_string(i));
    }
    return clients;
}

bool allReach(const std::vector<std::unique_ptr<CountingClient>>& clients,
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

int countBelow(const std::vector<std::unique_ptr<CountingClient>>& clients,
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

}  // namespace

// Thousands of clients on four threads: all connect and get the broadcast and
// their own message; a broker restart brings them all back, each with its
// subscriptions; the group stops within a second; each client's handlers
// ran on one thread, one at a time, and the four threads shared the clients.
TEST(LoopGroupScaleTest, ThousandsOfClientsOnFourThreadsComeBackAfterARestart)
{
    std::string why;
    if (!enoughDescriptors(kManyClients, why)) {
        GTEST_SKIP() << why;
    }
    Broker broker(manyClientsConfig());
    broker.start();
    auto clients = makeClients(kManyClients, "g");
    LoopGroup group(4);
    for (auto& client : clients) {
        ASSERT_EQ(client->connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
        ASSERT_EQ(group.add(*client), MOSQ_ERR_SUCCESS);
    }
    EXPECT_EQ(group.size(), static_cast<std::size_t>(kManyClients));
    ASSERT_EQ(group.add(*clients.front()), MOSQ_ERR_INVAL);
    ASSERT_TRUE(allReach(clients, &CountingClient::subscribes, 2, 60s))
        << countBelow(clients, &CountingClient::subscribes, 2) << " without their subscriptions";
    EXPECT_EQ(countBelow(clients, &CountingClient::connects, 1), 0);
    {
        Publisher publisher;
        publisher.publishOrWait("all", "everyone");
        publisher.toEach("g", kManyClients, "first");
        EXPECT_TRUE(allReach(clients, &CountingClient::messages, 2, 60s))
            << countBelow(clients, &CountingClient::messages, 2) << " short of their messages";
    }

    broker.stop();
    broker.start();
    ASSERT_TRUE(allReach(clients, &CountingClient::connects, 2, 60s))
        << countBelow(clients, &CountingClient::connects, 2) << " not back";
    ASSERT_TRUE(allReach(clients, &CountingClient::subscribes, 4, 30s))
        << countBelow(clients, &CountingClient::subscribes, 4) << " without their subscriptions";
    {
        Publisher publisher;
        publisher.toEach("g", kManyClients, "second");
        EXPECT_TRUE(allReach(clients, &CountingClient::messages, 3, 60s))
            << countBelow(clients, &CountingClient::messages, 3) << " short after the restart";
    }

    const Clock::time_point stopAt = Clock::now();
    group.stop();
    const double seconds = std::chrono::duration<double>(Clock::now() - stopAt).count();
    RecordProperty("stopSeconds", std::to_string(seconds));
    EXPECT_LT(seconds, 1.0);
    EXPECT_EQ(group.size(), 0u);
    std::set<std::thread::id> threads;
    for (const auto& client : clients) {
        EXPECT_EQ(client->overlaps.load(), 0);
        EXPECT_EQ(client->otherThreads.load(), 0);
        threads.insert(client->handlerThread());
    }
    EXPECT_EQ(threads.size(), 4u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// A flood to every client of a group: one client added during it gets the
// messages from its subscription on, one removed during it gets no handler
// call after remove() returns, and the others get every message.
TEST(LoopGroupTest, ClientsAddedAndRemovedDuringAFlood)
{
    Broker broker(manyClientsConfig());
    broker.start();
    constexpr int kClients = 40;
    constexpr int kMessages = 3000;
    auto clients = makeClients(kClients, "f");
    LoopGroup group(2);
    for (auto& client : clients) {
        ASSERT_EQ(client->connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
        ASSERT_EQ(group.add(*client), MOSQ_ERR_SUCCESS);
    }
    ASSERT_TRUE(allReach(clients, &CountingClient::subscribes, 2, 30s));
    auto added = makeClients(1, "late");
    CountingClient& late = *added.front();
    ASSERT_EQ(late.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    CountingClient& leaving = *clients.back();

    Publisher publisher;
    int nAtRemove = -1;
    for (int i = 0; i < kMessages; ++i) {
        publisher.publishOrWait("all", std::to_string(i));
        if (i == kMessages / 3) {
            // Once the broker has passed on the first messages: they are not the late one's.
            ASSERT_TRUE(waitUntil([&] { return clients.front()->messages.load() > 0; }, 10s));
            ASSERT_EQ(group.add(late), MOSQ_ERR_SUCCESS);
        }
        if (i == kMessages / 2) {
            ASSERT_TRUE(group.remove(leaving));
            nAtRemove = leaving.messages.load();
        }
    }
    const std::unique_ptr<CountingClient> left = std::move(clients.back());
    clients.pop_back();
    EXPECT_TRUE(allReach(clients, &CountingClient::messages, kMessages, 60s))
        << countBelow(clients, &CountingClient::messages, kMessages) << " short of the flood";
    EXPECT_TRUE(waitUntil([&] { return late.subscribes.load() >= 2; }, 10s));
    EXPECT_GT(late.messages.load(), 0);
    EXPECT_LT(late.messages.load(), kMessages);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(leaving.messages.load(), nAtRemove);
    EXPECT_FALSE(group.remove(leaving));
    EXPECT_EQ(group.size(), static_cast<std::size_t>(kClients));
    ASSERT_TRUE(group.remove(late));
    EXPECT_EQ(group.size(), static_cast<std::size_t>(kClients - 1));
}

// The broker that all clients of a list are on is killed: all are on the
// other one at once, their subscriptions issued there.
TEST(LoopGroupTest, ABrokerListFailsOverForAllClientsAtOnce)
{
    Broker first(manyClientsConfig());
    Broker second(manyClientsConfig(kSecondPort));
    first.start();
    second.start();
    constexpr int kClients = 300;
    auto clients = makeClients(kClients, "l");
    LoopGroup::ClientSettings settings;
    ASSERT_EQ(settings.brokers.add("127.0.0.1", kPlainPort), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(settings.brokers.add("127.0.0.1", kSecondPort), MOSQ_ERR_SUCCESS);
    LoopGroup group(3);
    for (auto& client : clients) {
        ASSERT_EQ(group.add(*client, settings), MOSQ_ERR_SUCCESS);
    }
    ASSERT_TRUE(allReach(clients, &CountingClient::subscribes, 2, 30s));
    {
        Publisher onFirst(kPlainPort);
        onFirst.publishOrWait("all", "first");
        ASSERT_TRUE(allReach(clients, &CountingClient::messages, 1, 30s));
    }
    // Held for more than a second: a loss, not a failed attempt.
    std::this_thread::sleep_for(1200ms);
    const Clock::time_point killed = Clock::now();
    first.kill();
    ASSERT_TRUE(allReach(clients, &CountingClient::subscribes, 4, 10s))
        << countBelow(clients, &CountingClient::subscribes, 4) << " not on the second broker";
    const double seconds = std::chrono::duration<double>(Clock::now() - killed).count();
    RecordProperty("failoverSeconds", std::to_string(seconds));
    EXPECT_LT(seconds, 3.0);
    Publisher onSecond(kSecondPort);
    onSecond.publishOrWait("all", "second");
    EXPECT_TRUE(allReach(clients, &CountingClient::messages, 2, 30s))
        << countBelow(clients, &CountingClient::messages, 2) << " got nothing on the second";
}

// TLS clients of a group: each handshake runs in the group's passes, a
// QoS 1 burst reaches every client, and each disconnect() ends with the
// broker's close read to the end, its client told Disconnected.
TEST(LoopGroupTest, TlsClientsDrainABurstAndDisconnectInOrder)
{
    const std::string password = "482915";
    Broker broker(tlsBroker(password));
    broker.start();
    constexpr int kClients = 24;
    constexpr int kMessages = 500;
    std::vector<std::unique_ptr<CountingClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<CountingClient>());
        CountingClient& client = *clients.back();
        client.create("tls" + std::to_string(i));
        ASSERT_EQ(client.setTls(broker.caFile(), "", "", ""), MOSQ_ERR_SUCCESS);
        ASSERT_EQ(client.setUserPassword("root", password), MOSQ_ERR_SUCCESS);
        client.addSubscription(0, "all");
        ASSERT_EQ(client.connect("127.0.0.1", kTlsPort, 60, ""), MOSQ_ERR_SUCCESS);
    }
    std::mutex mutex;
    std::vector<LoopEnd> ends;
    LoopGroup group(2, [&](KelMosquitto&, const LoopGroup::Ended& ended) {
        std::lock_guard<std::mutex> lock(mutex);
        ends.push_back(ended.end);
    });
    for (auto& client : clients) {
        ASSERT_EQ(group.add(*client), MOSQ_ERR_SUCCESS);
    }
    ASSERT_TRUE(allReach(clients, &CountingClient::subscribes, 1, 20s))
        << countBelow(clients, &CountingClient::subscribes, 1) << " not subscribed";
    {
        Publisher publisher;
        for (int i = 0; i < kMessages; ++i) {
            publisher.publishOrWait("all", std::to_string(i));
        }
        EXPECT_TRUE(allReach(clients, &CountingClient::messages, kMessages, 30s))
            << countBelow(clients, &CountingClient::messages, kMessages) << " short of the burst";
    }
    for (auto& client : clients) {
        EXPECT_EQ(client->disconnect(), MOSQ_ERR_SUCCESS);
    }
    ASSERT_TRUE(waitUntil([&] { return group.size() == 0; }, 5s)) << group.size() << " still in";
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(std::count(ends.begin(), ends.end(), LoopEnd::Disconnected), kClients);
    // The broker saw each client's DISCONNECT, none of them lost its link.
    EXPECT_EQ(broker.log().count("Client tls[0-9]+ disconnected\\.$"),
              static_cast<std::size_t>(kClients))
        << broker.log().text();
}

namespace {

struct EndCase {
    const char* name;
    LoopEnd end;
    int rc;
    int reasonCode;
    std::function<void(CountingClient&)> cause;
    friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
};

class LoopGroupEndTest : public ::testing::TestWithParam<EndCase> {};

}  // namespace

// How a client leaves the group is told to OnEnd on its own thread, with the
// code and end that DrainingLoop::run() would give, and the group's other
// client goes on.
TEST_P(LoopGroupEndTest, TheEndIsToldAndTheNeighbourGoesOn)
{
    Broker broker;
    broker.start();
    std::mutex mutex;
    std::vector<LoopGroup::Ended> ends;
    std::vector<std::thread::id> endThreads;
    // MQTT 5: the broker's DISCONNECT carries its reason.
    auto clients = makeClients(2, "e", MQTT_PROTOCOL_V5);
    LoopGroup group(1, [&](KelMosquitto&, const LoopGroup::Ended& ended) {
        std::lock_guard<std::mutex> lock(mutex);
        ends.push_back(ended);
        endThreads.push_back(std::this_thread::get_id());
    });
    for (auto& client : clients) {
        ASSERT_EQ(client->connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
        ASSERT_EQ(group.add(*client), MOSQ_ERR_SUCCESS);
    }
    ASSERT_TRUE(allReach(clients, &CountingClient::subscribes, 2, 10s));
    CountingClient& ending = *clients.front();
    CountingClient& neighbour = *clients.back();
    GetParam().cause(ending);
    ASSERT_TRUE(waitUntil([&] { return group.size() == 1; }, 5s));
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends.front().end, GetParam().end);
        EXPECT_EQ(ends.front().rc, GetParam().rc);
        EXPECT_EQ(ends.front().reasonCode, GetParam().reasonCode);
        EXPECT_EQ(ends.front().failure != nullptr, GetParam().end == LoopEnd::HandlerThrew);
        EXPECT_EQ(endThreads.front(), ending.handlerThread());
    }
    runOrThrow({kMosquittoPub, "-h", "127.0.0.1", "-t", "one/e1", "-m", "still", "-q", "1"});
    EXPECT_TRUE(waitUntil([&] { return neighbour.messages.load() == 1; }, 5s));
    // Out of the group, the client may be added again.
    if (GetParam().end == LoopEnd::HandlerThrew) {
        ending.throwOn.store(false);
        EXPECT_EQ(group.add(ending), MOSQ_ERR_SUCCESS);
        runOrThrow({kMosquittoPub, "-h", "127.0.0.1", "-t", "one/e0", "-m", "back", "-q", "1"});
        EXPECT_TRUE(waitUntil([&] { return ending.messages.load() == 2; }, 5s))
            << ending.messages.load();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, LoopGroupEndTest,
    ::testing::Values(
        EndCase{"Disconnect", LoopEnd::Disconnected, 0, 0,
                [](CountingClient& client) { EXPECT_EQ(client.disconnect(), MOSQ_ERR_SUCCESS); }},
        EndCase{"HandlerThrew", LoopEnd::HandlerThrew, 0, 0,
                [](CountingClient& client) {
                    client.throwOn.store(true);
                    runOrThrow({kMosquittoPub, "-h", "127.0.0.1", "-t", "one/e0", "-m", "throw"});
                }},
        // The broker's answer to a topic alias above its maximum (10).
        EndCase{"BrokerDisconnect", LoopEnd::BrokerDisconnect, 0, MQTT_RC_TOPIC_ALIAS_INVALID,
                [](CountingClient& client) {
                    mosquitto_property* props = nullptr;
                    mosquitto_property_add_int16(&props, MQTT_PROP_TOPIC_ALIAS, 60000);
                    EXPECT_EQ(client.publish("alias/topic", "too far", 0, false, props),
                              MOSQ_ERR_SUCCESS);
                    mosquitto_property_free_all(&props);
                }}),
    [](const auto& info) { return std::string(info.param.name); });
