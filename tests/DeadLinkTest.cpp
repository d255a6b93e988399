// The draining loop's dead-link watch: a broker that goes silent while the
// client waits for acknowledgements, or while it idles (the watch probes),
// is left after the timeout, and a broker that is slow but alive is not.

#include "Broker.h"
#include "LinkPace.h"
#include "RecordingClient.h"
#include "ServiceLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mqtt_protocol.h>
#include <string>
#include <thread>

using namespace testsupport;

namespace {

enum class BrokerState { Frozen, PacedLink, Stalling };

const char* stateName(BrokerState state)
{
    switch (state) {
    case BrokerState::Frozen: return "Frozen";
    case BrokerState::PacedLink: return "PacedLink";
    case BrokerState::Stalling: return "Stalling";
    }
    return "";
}

class DeadLinkTest : public ::testing::TestWithParam<BrokerState> {};

// Stops a broker for 1 s of every 1.3 s while on; on every way out of the
// test it stops, joins its thread and leaves the broker running.
class Staller {
public:
    Staller(Broker& broker, bool bOn) : m_broker(broker), m_bOn(bOn)
    {
        m_thread = std::thread([this] {
            while (m_bOn.load()) {
                m_broker.freeze();
                std::this_thread::sleep_for(1000ms);
                m_broker.thaw();
                std::this_thread::sleep_for(300ms);
            }
        });
    }
    ~Staller()
    {
        m_bOn = false;
        m_thread.join();
        m_broker.thaw();
    }
    Staller(const Staller&) = delete;
    Staller& operator=(const Staller&) = delete;

private:
    Broker& m_broker;
    std::atomic<bool> m_bOn;
    std::thread m_thread;
};

constexpr auto kSilence = 2000ms;

// Counts the UNSUBACKs that reach the program.
class UnsubscribeCounter : public RecordingClient {
public:
    void onUnsubscribe(int, const mosquitto_property*) override { ++unsubscribes; }
    std::atomic<int> unsubscribes{0};
};

class IdleLinkTest : public ::testing::TestWithParam<int> {};

}  // namespace

// A QoS 1 flood of 3 MB: over a link paced to 4 Mbit/s (about 6 s), and
// over about 6 s to a broker stopped for 1 s of every 1.3 s, every message
// is acknowledged on
// the one connection; a broker frozen for good is left within the timeout
// and a bit, not after the keep-alive's 1.5 times 60 s.
TEST_P(DeadLinkTest, LeavesASilentBrokerAndKeepsASlowOne)
{
    const BrokerState state = GetParam();
    if (state == BrokerState::PacedLink && !LinkPace::unavailableReason().empty()) {
        GTEST_SKIP() << LinkPace::unavailableReason();
    }
    Broker broker;
    broker.start();
    BrokerList list;
    list.add("127.0.0.1", kPlainPort);
    ServiceLoop<RecordingClient> publisher;
    ASSERT_EQ(publisher.client().setReconnectDelay(30, 30, false), MOSQ_ERR_SUCCESS);
    publisher.start(list, false, 60, kSilence);
    ASSERT_TRUE(publisher.client().waitConnected(5s).succeeded());

    std::unique_ptr<LinkPace> pace;
    // Also thaws the frozen broker on every way out.
    const Staller staller(broker, state == BrokerState::Stalling);
    if (state == BrokerState::PacedLink) {
        pace = std::make_unique<LinkPace>("4mbit");
    }
    constexpr int kMessages = 3000;
    const std::string payload(1000, 'x');
    std::atomic<int> acknowledged{0};
    const Clock::time_point start = Clock::now();
    if (state == BrokerState::Frozen) {
        broker.freeze();
    }
    for (int i = 0; i < kMessages; ++i) {
        // To the stalling broker in ten batches over about 6 s, so that
        // its pauses fall inside the flood.
        if (state == BrokerState::Stalling && i > 0 && i % (kMessages / 10) == 0) {
            std::this_thread::sleep_for(600ms);
        }
        publisher.client().publishWithOutcome("flood", payload, 1, false, nullptr,
                                              [&](const Outcome& outcome) {
                                                  if (outcome.succeeded()) {
                                                      ++acknowledged;
                                                  }
                                              });
    }
    if (state == BrokerState::Frozen) {
        ASSERT_TRUE(publisher.client().events.waitFor("^disconnect rc=", 15s))
            << publisher.client().events.text();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_TRUE(publisher.client().events.waitFor(
            "^disconnect rc=" + std::to_string(MOSQ_ERR_KEEPALIVE) + " ", 0s))
            << publisher.client().events.text();
        EXPECT_GE(seconds, 2.0);
        EXPECT_LT(seconds, 3.0);
        std::printf("frozen broker left after %.2f s\n", seconds);
        broker.thaw();
    } else {
        const Clock::time_point deadline = Clock::now() + 60s;
        while (acknowledged.load() < kMessages && Clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_EQ(acknowledged.load(), kMessages);
        EXPECT_EQ(publisher.client().events.count("^disconnect rc="), 0u)
            << publisher.client().events.text();
        // The flood took long enough for the watch to have had its chance.
        EXPECT_GT(seconds, 2.0 * std::chrono::duration<double>(kSilence).count());
        std::printf("%s: %d of %d acknowledged in %.1f s on one connection\n", stateName(state),
                    acknowledged.load(), kMessages, seconds);
    }
}

INSTANTIATE_TEST_SUITE_P(States, DeadLinkTest,
                         ::testing::Values(BrokerState::Frozen, BrokerState::PacedLink,
                                           BrokerState::Stalling),
                         [](const auto& info) { return std::string(stateName(info.param)); });

// An idle client (nothing awaited) with the watch on: kept over three
// timeouts on a live broker, whose answers to its probes never reach
// onUnsubscribe (its own unsubscribe does), and once the broker freezes,
// left within twice the timeout, not after the keep-alive's 90 s.
TEST_P(IdleLinkTest, ProbesAnIdleLinkUnseen)
{
    Broker broker;
    broker.start();
    BrokerList list;
    list.add("127.0.0.1", kPlainPort);
    ServiceLoop<UnsubscribeCounter> idle;
    ASSERT_EQ(idle.client().setProtocol(GetParam()), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(idle.client().setReconnectDelay(30, 30, false), MOSQ_ERR_SUCCESS);
    idle.start(list, false, 60, kSilence);
    ASSERT_TRUE(idle.client().waitConnected(5s).succeeded());
    std::atomic<bool> bOwnAnswered{false};
    ASSERT_EQ(idle.client().unsubscribeWithOutcome("idle/none", nullptr,
                                                   [&](const Outcome& outcome) {
                                                       bOwnAnswered = outcome.succeeded();
                                                   }),
              MOSQ_ERR_SUCCESS);
    std::this_thread::sleep_for(3 * kSilence);
    EXPECT_TRUE(bOwnAnswered.load());
    EXPECT_EQ(idle.client().unsubscribes.load(), 1);
    EXPECT_EQ(idle.client().events.count("^disconnect rc="), 0u) << idle.client().events.text();

    const Clock::time_point start = Clock::now();
    broker.freeze();
    const bool bLeft = idle.client().events.waitFor("^disconnect rc=", 15s).has_value();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    broker.thaw();
    ASSERT_TRUE(bLeft) << idle.client().events.text();
    EXPECT_TRUE(idle.client().events.waitFor("^disconnect rc=" + std::to_string(MOSQ_ERR_KEEPALIVE) + " ", 0s))
        << idle.client().events.text();
    EXPECT_GE(seconds, 0.9 * std::chrono::duration<double>(kSilence).count());
    EXPECT_LT(seconds, 2.0 * std::chrono::duration<double>(kSilence).count() + 0.5);
    EXPECT_EQ(idle.client().unsubscribes.load(), 1);
    std::printf("MQTT %d: idle client left a frozen broker after %.2f s\n", GetParam(), seconds);
}

INSTANTIATE_TEST_SUITE_P(Protocols, IdleLinkTest, ::testing::Values(MQTT_PROTOCOL_V311, MQTT_PROTOCOL_V5),
                         [](const auto& info) { return info.param == MQTT_PROTOCOL_V5 ? "V5" : "V311"; });
