// Broker faults during one subscribe run of the driver: nothing published
// while the run is subscribed may be lost.
#include "Broker.h"
#include "DriverRuns.h"
#include "Process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

const std::string kPassword = "pw-faults-5a1c";
// A killed broker is seen as a lost connection (7) or a failed write (14).
const std::string kLost = kTag + "onDisconnect,rc=(7|14),";
const std::string kConnected = kTag + "onConnect,rc=0,";

// Publishes payload on the plain port and waits for the run to print it.
std::optional<std::size_t> publishAndWait(const Process& run, const std::string& payload,
                                          std::size_t from)
{
    // The search starts at from, a position in the run's output, and the position returned serves
    // as the start of the next wait. It is empty if the line does not come within 5 seconds.
    publishOnPlainPort("test_topic", payload);
    return run.out().waitFor(messageLine(payload), 5s, from);
}

}  // namespace

TEST(SubscribeFaultTest, FiveBrokerKillsLoseNoMessagePublishedAfterAReconnect)
{
    Broker broker(tlsBroker(kPassword));
    broker.start();
    Process run(subscribeRun(broker.caFile(), kPassword));
    const auto subscribed = run.out().waitFor(kSubscribed, 10s);
    // The broker must have confirmed the subscription before the first publish, or the message
    // could go out with nobody to receive it.
    ASSERT_TRUE(subscribed) << run.out().text() << broker.log().text();

    std::vector<std::string> sent = {"before the first kill"};
    auto printed = publishAndWait(run, sent.back(), *subscribed);
    ASSERT_TRUE(printed) << run.out().text();
    for (int kill = 1; kill <= 5; ++kill) {
        broker.kill();
        // Each wait starts where the one before it matched: printed, lost, again, resubscribed,
        // then printed anew. Without these positions, round 2 would match the disconnect and
        // connect lines of round 1 and publish too early.
        const auto lost = run.out().waitFor(kLost, 5s, *printed);
        ASSERT_TRUE(lost) << "kill " << kill << ":\n" << run.out().text();
        broker.start();
        // The run's reconnect delay is 15 seconds.
        const auto again = run.out().waitFor(kConnected, 25s, *lost);
        ASSERT_TRUE(again) << "kill " << kill << ":\n" << run.out().text();
        // A new connection alone is not enough. The publish waits for the subscribed line of this
        // round, so a message missing afterwards is a real loss.
        const auto resubscribed = run.out().waitFor(kSubscribed, 5s, *again);
        ASSERT_TRUE(resubscribed) << "kill " << kill << ":\n" << run.out().text();
        sent.push_back("after reconnect " + std::to_string(kill));
        printed = publishAndWait(run, sent.back(), *resubscribed);
        ASSERT_TRUE(printed) << "kill " << kill << ":\n" << run.out().text();
    }
    run.write("\n");
    expectOrderlyEnd(run, 5s);

    // Exactly one line per payload is asked for, so a message delivered twice fails the test just
    // as a lost one does.
    for (const std::string& payload : sent) {
        EXPECT_EQ(run.out().count(messageLine(payload)), 1u) << payload;
    }
    // The total catches lines whose payload was not sent here: one message before the kills and
    // one after each of five reconnects make 6.
    const std::size_t messages = run.out().count("^mid=");
    EXPECT_EQ(messages, sent.size());
    // One first connection and five reconnects make 6, so an extra drop and reconnect between the
    // kills would show.
    EXPECT_EQ(run.out().count(kConnected), 6u);
    std::printf("figures: five broker kills: sent=%zu printed=%zu\n", sent.size(), messages);
}

// Each case places the kill at another moment around the key. When killBeforeTheKey is true,
// waitForTheStopsStart is not looked at.
struct KillCase {
    const char* name;
    bool killBeforeTheKey;      // else after it
    bool waitForTheStopsStart;  // kill once exitThread has printed its first line
    friend void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }
};

class KilledDuringTheStopTest : public ::testing::TestWithParam<KillCase> {};

TEST_P(KilledDuringTheStopTest, TheRunStillStopsInOrderWithEveryMessagePrinted)
{
    Broker broker(tlsBroker(kPassword));
    broker.start();
    Process run(subscribeRun(broker.caFile(), kPassword));
    const auto subscribed = run.out().waitFor(kSubscribed, 10s);
    ASSERT_TRUE(subscribed) << run.out().text() << broker.log().text();
    // The message is printed before the kill, so the stop has nothing left to receive and the
    // final count must be exactly 1.
    ASSERT_TRUE(publishAndWait(run, "before the stop", *subscribed)) << run.out().text();

    if (GetParam().killBeforeTheKey) {
        broker.kill();
        run.write("\n");
    } else {
        run.write("\n");
        if (GetParam().waitForTheStopsStart) {
            ASSERT_TRUE(run.out().waitFor(kTag + "exitThread,pHandle=\\(nil\\),begin$", 5s));
        }
        // Without the wait above, the kill races with the start of the stop, and the run has to
        // end in order whichever comes first.
        broker.kill();
    }
    // The stop wakes the library's 15-second reconnect sleep.
    expectOrderlyEnd(run, 5s);
    const std::size_t messages = run.out().count("^mid=");
    EXPECT_EQ(messages, 1u);
    EXPECT_EQ(run.out().count(messageLine("before the stop")), 1u);
    std::printf("figures: broker killed during exitThread (%s): sent=1 printed=%zu\n",
                GetParam().name, messages);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, KilledDuringTheStopTest,
    ::testing::Values(KillCase{"JustBeforeTheKey", true, false},
                      KillCase{"JustAfterTheKey", false, false},
                      KillCase{"AfterTheStopsFirstLine", false, true}),
    [](const auto& info) { return std::string(info.param.name); });
