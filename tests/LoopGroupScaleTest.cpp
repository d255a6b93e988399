// Thousands of clients of one LoopGroup: they connect, get their messages,
// come back after a broker restart and stop within a second. Alone on the
// machine while it runs (it loads the broker and every core), so that it
// neither takes nor gives another case's timing.

#include "LoopGroupClients.h"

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

