// Many clients on a few threads: thousands connect, get their messages and
// come back with their subscriptions after a broker restart; clients come
// and go during a flood; a broker list fails over for all at once; each
// client's end is told as DrainingLoop's run() would tell it.

#include "LoopGroupClients.h"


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
    EXPECT_TRUE(broker.log().waitForCount("Client tls[0-9]+ disconnected\\.$",
                                          static_cast<std::size_t>(kClients), 5s))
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
