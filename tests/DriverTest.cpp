#include "Broker.h"
#include "DriverRuns.h"
#include "Process.h"
#include "TerminalProcess.h"
#include "Tools.h"

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <signal.h>

#include <string>
#include <vector>

using namespace testsupport;

namespace {

using Lines = std::vector<std::string>;

double secondsBetween(const Line& earlier, const Line& later)
{
    return std::chrono::duration<double>(later.time - earlier.time).count();
}

}  // namespace

struct IdleCase {
    const char* name;
    std::vector<std::string> arguments;
    StandardInput input;
    bool usageHint;
    friend void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.name; }
};

class IdleRunTest : public ::testing::TestWithParam<IdleCase> {};

TEST_P(IdleRunTest, PrintsTheVersionWaitsCleansUpAndPauses)
{
    Process run(driverRun(GetParam().arguments, GetParam().input));
    ASSERT_EQ(run.exitCode(10s), 0) << run.out().text() << run.err().text();
    EXPECT_EQ(run.out().texts(), (Lines{kVersionLine, kPausePrompt}));
    EXPECT_EQ(run.err().count("^usage: .* publish\\|subscribe$"), GetParam().usageHint ? 1u : 0u)
        << run.err().text();
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, IdleRunTest,
    ::testing::Values(IdleCase{"NoArgument", {}, StandardInput::DevNull, true},
                      IdleCase{"UnknownMode", {"publisher"}, StandardInput::DevNull, true},
                      IdleCase{"EmptyArgument", {""}, StandardInput::DevNull, true},
                      IdleCase{"InputClosed", {}, StandardInput::Closed, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IdleRunTest, WaitsForAKeyBeforeItEnds)
{
    Process run(driverRun({}));
    ASSERT_TRUE(run.out().waitFor("^mosquitto version=", 5s));
    EXPECT_FALSE(run.waitExit(500ms)) << "the driver did not wait for its key";
    run.write("\n");
    ASSERT_TRUE(run.out().waitForText(kPausePrompt, 5s));
    EXPECT_FALSE(run.waitExit(300ms)) << "the pause did not wait for its key";
    run.write("k");
    EXPECT_EQ(run.exitCode(5s), 0);
}

TEST(IdleRunTest, PauseOnATerminalDropsTypedAheadKeysAndTakesOneKey)
{
    TerminalProcess run({kDriver});
    ASSERT_TRUE(run.screen().waitForText(kVersionLine, 5s));
    // The line satisfies the driver's own wait; "y" is typed ahead of the pause.
    run.type("x\ny");
    ASSERT_TRUE(run.screen().waitForText(kPausePrompt, 5s)) << run.screen().text();
    EXPECT_FALSE(run.waitExit(500ms)) << "a key typed ahead satisfied the pause";
    run.type("k");  // one key, no Enter
    const auto status = run.waitExit(5s);
    ASSERT_TRUE(status) << run.screen().text();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

struct ModeCase {
    const char* name;
    std::string argument;
    std::string startLine;
    friend void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }
};

class ModeSelectionTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeSelectionTest, TheModeNameMatchesInAnyLetterCase)
{
    Process run(driverRun({GetParam().argument, "ignored", "arguments"}));
    ASSERT_TRUE(run.out().waitFor("^" + GetParam().startLine + "$", 5s)) << run.out().text();
    EXPECT_EQ(run.out().texts().at(0), kVersionLine);
    EXPECT_TRUE(run.err().text().empty()) << run.err().text();
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ModeSelectionTest,
    ::testing::Values(ModeCase{"publish", "publish", "startPublish"},
                      ModeCase{"PUBLISH", "PUBLISH", "startPublish"},
                      ModeCase{"PuBlIsH", "PuBlIsH", "startPublish"},
                      ModeCase{"subscribe", "subscribe", "startSubscribe"},
                      ModeCase{"SUBSCRIBE", "SUBSCRIBE", "startSubscribe"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PublishRunTest, WithoutABrokerReportsTheFailureOnceAndStillPublishesEverySecond)
{
    Process run(driverRun({"publish"}));
    ASSERT_TRUE(run.out().waitForCount("^publish ret=", 4, 10s)) << run.out().text();
    run.signal(SIGKILL);
    run.waitExit(5s);

    const std::vector<Line> publishes = run.out().matching("^publish ret=");
    for (const Line& line : publishes) {
        EXPECT_EQ(line.text, "publish ret=" + std::to_string(MOSQ_ERR_NO_CONN));
    }
    ASSERT_GE(publishes.size(), 3u);
    for (std::size_t i = 1; i < publishes.size(); ++i) {
        const double gap = secondsBetween(publishes[i - 1], publishes[i]);
        EXPECT_GT(gap, 0.9);
        EXPECT_LT(gap, 1.5);
    }
    const Lines lines = run.out().texts();
    EXPECT_EQ(run.out().count("onDisconnect"), 1u) << run.out().text();
    EXPECT_EQ(lines.at(0), kVersionLine);
    EXPECT_EQ(lines.at(1), "startPublish");
    EXPECT_EQ(lines.at(2),
              "[Mosquitto] onDisconnect,rc=14,error=Connection Refused: unknown reason.,"
              "[Connection refused],props=(nil)");
}

TEST(PublishRunTest, AHundredNumberedMessagesReachAForeignSubscriberOneASecond)
{
    Broker broker;
    broker.start();
    Process subscriber(foreignSubscriber());
    ASSERT_TRUE(broker.log().waitFor("\ttest_topic \\(QoS 0\\)$", 5s));

    Process run(driverRun({"publish"}));
    ASSERT_TRUE(run.out().waitFor("^\\[Mosquitto\\] onDisconnect,rc=0,", 140s)) << run.out().text();
    ASSERT_TRUE(subscriber.out().waitFor("^test_topic test message 100$", 5s));

    EXPECT_EQ(subscriber.out().texts(), publishRunMessages());

    const std::vector<Line> publishes = run.out().matching("^publish ret=");
    for (const Line& line : publishes) {
        EXPECT_EQ(line.text, "publish ret=0");
    }
    ASSERT_EQ(publishes.size(), 100u);
    const double span = secondsBetween(publishes.front(), publishes.back());
    EXPECT_GT(span, 98.5);
    EXPECT_LT(span, 103.0);

    const Lines lines = run.out().texts();
    EXPECT_EQ(lines.at(0), kVersionLine);
    EXPECT_EQ(lines.at(1), "startPublish");
    EXPECT_EQ(run.out().count("^\\[Mosquitto\\] onConnect,rc=0,flags=0,props=\\(nil\\)$"), 1u);
    for (int mid = 1; mid <= 100; ++mid) {
        EXPECT_EQ(run.out().count("^\\[Mosquitto\\] onPublish,mid=" + std::to_string(mid) +
                                  ",reason_code=0,props=\\(nil\\)$"),
                  1u)
            << mid;
    }
    EXPECT_EQ(run.out().count("^\\[Mosquitto\\] onDisconnect"), 1u);

    // Then the run is over and the driver waits for its keys.
    EXPECT_FALSE(run.waitExit(300ms));
    run.write("\n");
    ASSERT_TRUE(run.out().waitForText(kPausePrompt, 5s));
    run.closeInput();
    EXPECT_EQ(run.exitCode(5s), 0);
}
