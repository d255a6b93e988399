// Operations in flight when the connection goes: each gets exactly one
// outcome, and it says what happened to the operation, whatever the loop.

#include "Broker.h"
#include "LoopedClient.h"
#include "PeerBroker.h"
#include "SilentListener.h"
#include <kelmosquitto/Completion.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace testsupport;

namespace {

// Every outcome one operation got.
class Outcomes {
public:
    OnOutcome callback()
    {
        return [this](const Outcome& outcome) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_outcomes.push_back(outcome);
        };
    }
    std::vector<Outcome> all()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_outcomes;
    }
    bool waitForOne(Clock::duration timeout)
    {
        const Clock::time_point deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (!all().empty()) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    std::mutex m_mutex;
    std::vector<Outcome> m_outcomes;
};

enum class Operation { Subscribe, Unsubscribe };

using CutCase = std::tuple<LoopKind, int, Operation>;

class CutInFlightTest : public ::testing::TestWithParam<CutCase> {};

}  // namespace

// A subscribe or unsubscribe that the broker never answers, because the
// connection ends first, fails once at that moment with the loss's code;
// the reconnect that follows brings no second outcome, and the registry's
// own records are issued again as on every connect.
TEST_P(CutInFlightTest, FailsOnceWhenTheConnectionEnds)
{
    const LoopKind kind = std::get<0>(GetParam());
    const int version = std::get<1>(GetParam());
    const Operation operation = std::get<2>(GetParam());
    Broker broker;
    broker.start();
    LoopedClient looped(kind);
    KelMosquitto& client = looped.client();
    ASSERT_EQ(client.setReconnectDelay(1, 1, false), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(client.setProtocol(version), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(client.addSubscription(0, "recorded/topic"), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    looped.start();
    ASSERT_TRUE(client.waitConnected(5s).succeeded());

    // The broker takes the packet into its socket and answers nothing.
    broker.freeze();
    Outcomes outcomes;
    const int rc = operation == Operation::Subscribe
                       ? client.subscribeWithOutcome("inflight/topic", 1, 0, nullptr,
                                                     outcomes.callback())
                       : client.unsubscribeWithOutcome("inflight/topic", nullptr,
                                                       outcomes.callback());
    ASSERT_EQ(rc, MOSQ_ERR_SUCCESS);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(outcomes.all().empty());
    broker.kill();
    const Clock::time_point lost = Clock::now();
    const bool bOutcome = outcomes.waitForOne(3s);
    const double seconds = std::chrono::duration<double>(Clock::now() - lost).count();
    broker.start();
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(client.waitConnected(5s).succeeded());
    std::this_thread::sleep_for(500ms);

    const std::vector<Outcome> got = outcomes.all();
    std::printf("figures: %s MQTT %d %s cut in flight: %zu outcome(s), the first %.3f s after the "
                "loss\n",
                loopName(kind), version == MQTT_PROTOCOL_V5 ? 5 : 311,
                operation == Operation::Subscribe ? "subscribe" : "unsubscribe", got.size(),
                bOutcome ? seconds : -1.0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, Outcome::Status::Failed);
    EXPECT_EQ(got[0].cause, Outcome::Cause::Library);
    EXPECT_NE(got[0].code, MOSQ_ERR_SUCCESS);
    EXPECT_NE(got[0].reason.find("connection"), std::string::npos) << got[0].reason;
    // The registry's record is still there, and the reconnect issued it.
    const std::optional<RegistryEntry> record = [&]() -> std::optional<RegistryEntry> {
        for (int32_t mid = 1; mid < 100; ++mid) {
            if (auto entry = client.findSubscription(mid)) {
                return entry;
            }
        }
        return std::nullopt;
    }();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->topic, "recorded/topic");
}

INSTANTIATE_TEST_SUITE_P(
    Loops, CutInFlightTest,
    ::testing::Combine(::testing::Values(LoopKind::Library, LoopKind::Thread, LoopKind::Draining),
                       ::testing::Values(MQTT_PROTOCOL_V311, MQTT_PROTOCOL_V5),
                       ::testing::Values(Operation::Subscribe, Operation::Unsubscribe)),
    [](const auto& info) {
        return std::string(loopName(std::get<0>(info.param))) +
               (std::get<1>(info.param) == MQTT_PROTOCOL_V5 ? "_Mqtt5_" : "_Mqtt311_") +
               (std::get<2>(info.param) == Operation::Subscribe ? "Subscribe" : "Unsubscribe");
    });

namespace {

// Drives the handle's loop on this thread, outside threaded mode, until
// done() or the timeout; true if done.
template <typename Done>
bool loopUntil(KelMosquitto& client, Clock::duration timeout, Done done)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        if (mosquitto_loop(client.m_mosq, 50, 1) == MOSQ_ERR_NO_CONN) {
            std::this_thread::sleep_for(50ms);
        }
    }
    return true;
}

}  // namespace

// Without threaded mode the library writes a publish at once on the
// caller's thread: into a connection the broker has just reset, the write
// fails, yet the library has queued the QoS 1 message and sends it after
// the reconnect. The outcome waits for that, and the message stays counted.
TEST(ResetThenPublishTest, AQueuedMessageIsNotFailedAndStaysCounted)
{
    Broker broker;
    broker.start();
    KelMosquitto client;
    client.create("kel-reset-publish");
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    ASSERT_TRUE(loopUntil(client, 5s, [&] { return client.m_bConnected.load(); }));

    broker.kill();
    std::this_thread::sleep_for(200ms);
    // The first write meets the broker's close and brings its reset back;
    // the later ones fail on the spot.
    std::vector<std::unique_ptr<Outcomes>> outcomes;
    std::vector<int> codes;
    for (int n = 0; n < 3; ++n) {
        outcomes.push_back(std::make_unique<Outcomes>());
        codes.push_back(client.publishWithOutcome("reset/topic", "m" + std::to_string(n), 1, false,
                                                  nullptr, outcomes.back()->callback()));
        std::this_thread::sleep_for(50ms);
    }
    const std::size_t held = client.heldMessages();
    std::size_t failedAtOnce = 0;
    for (const auto& outcome : outcomes) {
        failedAtOnce += outcome->all().size();
    }
    std::printf("figures: reset then publish: codes %d %d %d, outcomes at once %zu, held %zu\n",
                codes[0], codes[1], codes[2], failedAtOnce, held);
    EXPECT_NE(codes[2], MOSQ_ERR_SUCCESS) << "the case needs a write that fails";
    EXPECT_EQ(failedAtOnce, 0u);
    EXPECT_EQ(held, 3u);

    broker.start();
    const auto allDone = [&] {
        for (const auto& outcome : outcomes) {
            if (outcome->all().empty()) {
                return false;
            }
        }
        return true;
    };
    // The loop finds the connection gone; the reconnect sends the messages again.
    loopUntil(client, 2s, [&] { return !client.m_bConnected.load(); });
    const Clock::time_point deadline = Clock::now() + 10s;
    while (!allDone() && Clock::now() < deadline) {
        if (!client.m_bConnected.load()) {
            client.reconnect();
        }
        loopUntil(client, 1s, allDone);
    }
    for (const auto& outcome : outcomes) {
        const std::vector<Outcome> got = outcome->all();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(got[0].succeeded()) << got[0].reason;
    }
    EXPECT_EQ(client.heldMessages(), 0u);
    client.disconnect();
    loopUntil(client, 2s, [&] { return !client.m_bConnected.load(); });
}

// QoS 2 under MQTT 5: the broker takes the PUBLISH, answers PUBREC and
// dies; the broker the client reaches next no longer knows the identifier
// and answers the PUBREL with PUBCOMP 146. The message was the broker's
// from the PUBREC on: the outcome is no refusal, and says what came.
TEST(PubrecThenLostSessionTest, PubcompWithPacketIdentifierNotFoundIsNoRefusal)
{
    PeerBroker peer(kPlainPort, PeerBroker::Behaviour::PubrecThenClose);
    LoopedClient looped(LoopKind::Draining);
    KelMosquitto& client = looped.client();
    ASSERT_EQ(client.setProtocol(MQTT_PROTOCOL_V5), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(client.setReconnectDelay(1, 1, false), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    looped.start();
    ASSERT_TRUE(client.waitConnected(5s).succeeded());
    Completion done;
    ASSERT_EQ(client.publishWithOutcome("exactly/once", "m", 2, false, nullptr, done.callback()),
              MOSQ_ERR_SUCCESS);
    ASSERT_EQ(done.wait(10s), Completion::Wait::Done);
    const Outcome outcome = done.outcome();
    std::printf("figures: PUBREC then PUBCOMP 146: status %d code %d reason \"%s\"; the peer got %zu "
                "PUBLISH, %zu PUBREL\n",
                static_cast<int>(outcome.status), outcome.code, outcome.reason.c_str(),
                peer.publishes(), peer.pubrels());
    EXPECT_EQ(peer.publishes(), 1u);
    EXPECT_EQ(peer.pubrels(), 1u);
    EXPECT_EQ(outcome.status, Outcome::Status::Succeeded);
    EXPECT_EQ(outcome.cause, Outcome::Cause::Broker);
    EXPECT_EQ(outcome.code, 146);
    EXPECT_NE(outcome.reason.find("PUBREC"), std::string::npos) << outcome.reason;
    EXPECT_EQ(client.heldMessages(), 0u);
}

class SilentBrokerReasonTest : public ::testing::TestWithParam<LoopKind> {};

// A broker that takes the connection and never answers the CONNECT: under
// the library's loops the keep-alive ends the attempt, and its outcome
// names that rather than "Unknown error.".
TEST_P(SilentBrokerReasonTest, TheKeepaliveIsNamed)
{
    SilentListener silent(kPlainPort);
    LoopedClient looped(GetParam());
    KelMosquitto& client = looped.client();
    Completion attempt;
    ASSERT_EQ(client.connectWithOutcome("127.0.0.1", kPlainPort, 5, "", nullptr,
                                        attempt.callback()),
              MOSQ_ERR_SUCCESS);
    looped.start();
    ASSERT_EQ(attempt.wait(15s), Completion::Wait::Done);
    const Outcome outcome = attempt.outcome();
    std::printf("figures: %s silent broker: code %d reason \"%s\"\n", loopName(GetParam()),
                outcome.code, outcome.reason.c_str());
    EXPECT_EQ(outcome.status, Outcome::Status::Failed);
    EXPECT_EQ(outcome.code, MOSQ_ERR_KEEPALIVE);
    EXPECT_NE(outcome.reason.find("keep-alive"), std::string::npos) << outcome.reason;
}

INSTANTIATE_TEST_SUITE_P(Loops, SilentBrokerReasonTest,
                         ::testing::Values(LoopKind::Library, LoopKind::Thread),
                         [](const auto& info) { return std::string(loopName(info.param)); });
