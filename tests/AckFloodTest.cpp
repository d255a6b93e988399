// Memory against a broker that misbehaves: one that floods QoS 1 or 2
// PUBLISHes and never reads the client's acknowledgements, and one that
// never reads while the client disconnects and connects again.

#include "ResidentMemory.h"
#include "Broker.h"
#include "LoopedClient.h"
#include "PeerBroker.h"
#include <kelmosquitto/Completion.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>

using namespace testsupport;

namespace {

// Growth past which a case stops early: it is not bounded.
constexpr long kGiveUpKilobytes = 512 * 1024;

class AckFloodTest : public ::testing::TestWithParam<std::tuple<LoopKind, int>> {};

}  // namespace

// 30 s of a flood whose acknowledgements the broker never reads: the client
// stops reading (DrainingLoop), or ends the connection and says why (the
// library's loops, which then reconnect), and its memory stays bounded.
TEST_P(AckFloodTest, MemoryStaysBounded)
{
    const LoopKind kind = std::get<0>(GetParam());
    const int qos = std::get<1>(GetParam());
    PeerBroker peer(kPlainPort, PeerBroker::Behaviour::Floods, qos);
    LoopedClient looped(kind);
    KelMosquitto& client = looped.client();
    ASSERT_EQ(client.setReconnectDelay(1, 1, false), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    const long before = residentKilobytes();
    looped.start();
    long grown = 0;
    long most = 0;
    std::size_t sentAt20 = 0;
    const Clock::time_point start = Clock::now();
    const long giveUp = sanitized() ? 3 * kGiveUpKilobytes : kGiveUpKilobytes;
    while (Clock::now() - start < 30s && grown < giveUp) {
        std::this_thread::sleep_for(500ms);
        grown = residentKilobytes() - before;
        most = std::max(most, grown);
        if (sentAt20 == 0 && Clock::now() - start >= 20s) {
            sentAt20 = peer.sent();
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    looped.stop();
    std::printf("figures: %s QoS %d flood: grew %ld KiB (at most %ld) in %.1f s; %zu PUBLISHes "
                "sent, %zu connections\n",
                loopName(kind), qos, grown, most, seconds, peer.sent(), peer.connections());
    if (!sanitized()) {
        // The sanitizers keep freed memory in quarantine.
        EXPECT_LT(most, 16 * 1024) << "grew by " << most << " KiB in " << seconds << " s";
    }
    EXPECT_GE(seconds, 29.0) << "grew past " << giveUp << " KiB";
    if (kind == LoopKind::Draining) {
        // The flood stalls: the client reads nothing more.
        EXPECT_EQ(peer.sent(), sentAt20);
        EXPECT_EQ(peer.connections(), 1u);
    } else {
        EXPECT_GE(peer.connections(), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Loops, AckFloodTest,
    // A QoS 2 flood under the library's loops is left out: they read
    // whatever comes, and the library calls back nothing at a QoS 2
    // PUBLISH that could tell (docs/limits.md).
    ::testing::Values(std::make_tuple(LoopKind::Library, 1), std::make_tuple(LoopKind::Thread, 1),
                      std::make_tuple(LoopKind::Draining, 1),
                      std::make_tuple(LoopKind::Draining, 2)),
    [](const auto& info) {
        return std::string(loopName(std::get<0>(info.param))) + "_Qos" +
               std::to_string(std::get<1>(info.param));
    });

// Disconnect and connect again, five times, to a broker that reads
// nothing: the QoS 1 messages that the library keeps after each disconnect
// count against the queue limit, so the client holds no more than it.
TEST(KeptAfterDisconnectTest, CountAgainstTheQueueLimit)
{
    PeerBroker peer(kPlainPort, PeerBroker::Behaviour::NeverReads);
    LoopedClient looped(LoopKind::Draining);
    KelMosquitto& client = looped.client();
    QueueLimit limit;
    limit.messages = 200;
    ASSERT_EQ(client.setQueueLimit(limit), MOSQ_ERR_SUCCESS);
    const std::string payload(16 * 1024, 'k');
    long before = 0;
    std::size_t accepted = 0;
    for (int cycle = 0; cycle < 5; ++cycle) {
        ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
        looped.start();
        ASSERT_TRUE(client.waitConnected(5s).succeeded()) << cycle;
        std::size_t taken = 0;
        while (taken < limit.messages &&
               client.publish("kept/topic", payload, 1) == MOSQ_ERR_SUCCESS) {
            ++taken;
        }
        accepted += taken;
        Completion disconnected;
        client.disconnectWithOutcome(disconnected.callback());
        ASSERT_EQ(disconnected.wait(5s), Completion::Wait::Done) << cycle;
        // run() returns with the disconnect.
        ASSERT_TRUE(looped.drainingResult(5s)) << cycle;
        if (cycle == 0) {
            before = residentKilobytes();
        }
    }
    const long grown = residentKilobytes() - before;
    std::printf("figures: 5 disconnect cycles against a broker that never reads: %zu messages "
                "taken, grew %ld KiB after the first cycle\n",
                accepted, grown);
    EXPECT_EQ(accepted, limit.messages);
    if (!sanitized()) {
        EXPECT_LT(grown, 2 * 1024);
    }
}
