// The draining loop against a resolver that never answers: the lookup of a
// broker's name is given up at the connect timeout and does not hold a stop.
// The test's own mount namespace points /etc/resolv.conf at a silent
// resolver on 127.0.0.1 of its network namespace (SilentResolver.h).

#include "Broker.h"
#include <kelmosquitto/BrokerList.h>
#include <kelmosquitto/DrainingLoop.h>
#include "LoopbackListen.h"
#include "RecordingClient.h"
#include "SilentResolver.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

using namespace testsupport;

namespace {

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class LookupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!silentResolver().unavailableReason().empty()) {
            GTEST_SKIP() << silentResolver().unavailableReason();
        }
    }
};

class LookupStopTest : public LookupTest, public ::testing::WithParamInterface<bool> {};

}  // namespace

// The name's lookup ends at the connect timeout, reported as a timeout, and
// the next broker of the list serves.
TEST_F(LookupTest, AnUnansweredLookupEndsAtTheConnectTimeoutAndTheNextBrokerServes)
{
    Broker broker;
    broker.start();
    RecordingClient client;
    client.create("");
    BrokerList brokers;
    ASSERT_EQ(brokers.add(kSilentName, kPlainPort), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(brokers.add("127.0.0.1", kPlainPort), MOSQ_ERR_SUCCESS);
    DrainingLoop loop(client);
    loop.setBrokers(brokers);
    loop.setConnectTimeout(1500ms);
    const Clock::time_point start = Clock::now();
    auto result = std::async(std::launch::async, [&loop] { return loop.run(); });
    const auto connected = client.events.waitFor("^connect rc=0$", 5s);
    const double seconds = secondsSince(start);
    loop.stop();
    result.wait();
    ASSERT_TRUE(connected) << client.events.text();
    RecordProperty("connectedSeconds", std::to_string(seconds));
    EXPECT_GE(seconds, 1.4);
    EXPECT_LT(seconds, 2.5);
    EXPECT_TRUE(client.events.waitFor("^disconnect rc=27 ", 0s)) << client.events.text();
    EXPECT_EQ(loop.broker().host, "127.0.0.1");
}

// stop() and disconnect() during the lookup make run() return at once.
TEST_P(LookupStopTest, AStopDuringTheLookupReturnsWithinOneSecond)
{
    RecordingClient client;
    client.create("");
    BrokerList brokers;
    ASSERT_EQ(brokers.add(kSilentName, kPlainPort), MOSQ_ERR_SUCCESS);
    DrainingLoop loop(client);
    loop.setBrokers(brokers);
    auto result = std::async(std::launch::async, [&loop] { return loop.run(); });
    std::this_thread::sleep_for(500ms);
    const Clock::time_point start = Clock::now();
    if (GetParam()) {
        client.disconnect();
    } else {
        loop.stop();
    }
    const bool bReturned = result.wait_for(5s) == std::future_status::ready;
    const double seconds = secondsSince(start);
    if (!bReturned) {
        loop.stop();
    }
    ASSERT_TRUE(bReturned);
    RecordProperty("stopSeconds", std::to_string(seconds));
    EXPECT_LT(seconds, 1.0);
    EXPECT_EQ(result.get(), MOSQ_ERR_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Stops, LookupStopTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Disconnect" : "Stop"; });
