/*
 * Runs the driver program as a child process and judges it from outside, by its output lines, exit
 * status, timing and the processes it leaves behind. Process talks to the driver over pipes, while
 * TerminalProcess gives it a terminal, where line editing, echo and signal keys come into play.
 * The tests follow the course of a run: version line, the work of the chosen mode, a wait for
 * input, then the pause. Input is mostly sent only after the output that shows the driver has got
 * that far, so a test that sends keys sooner does so to check type-ahead. Tests that need a broker
 * start it before its clients.
 */
#include "Broker.h"
#include "DriverRuns.h"
#include "Process.h"
#include "ProcessTree.h"
#include "TerminalProcess.h"
#include "Tools.h"

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace testsupport;

namespace {

using Lines = std::vector<std::string>;

// Gives fractional seconds, so a gap of 1250 ms is 1.25 and not cut to 1. The result is negative
// if the arguments are swapped.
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
    // GoogleTest finds this by argument-dependent lookup and shows the name in its messages
    // instead of the bytes of the struct.
    friend void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.name; }
};

class IdleRunTest : public ::testing::TestWithParam<IdleCase> {};

TEST_P(IdleRunTest, PrintsTheVersionWaitsCleansUpAndPauses)
{
    // No key is ever written here, so both waits have to end by themselves on an input that yields
    // nothing. One that kept waiting would run into the 10 s limit.
    Process run(driverRun(GetParam().arguments, GetParam().input));
    ASSERT_EQ(run.exitCode(10s), 0) << run.out().text() << run.err().text();
    // Compares the whole standard output, so one extra line fails the test as surely as a missing
    // one.
    EXPECT_EQ(run.out().texts(), (Lines{kVersionLine, kPausePrompt}));
    EXPECT_EQ(run.err().count("^usage: .* publish\\|subscribe$"), GetParam().usageHint ? 1u : 0u)
        << run.err().text();
}

// "publisher" starts with a valid mode name and so catches a match by prefix. EmptyArgument passes
// one argument of length zero, while NoArgument passes none.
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
    // Running out of time is the passing result here: waitExit gives no status while the driver
    // still runs.
    EXPECT_FALSE(run.waitExit(500ms)) << "the driver did not wait for its key";
    run.write("\n");
    ASSERT_TRUE(run.out().waitForText(kPausePrompt, 5s));
    EXPECT_FALSE(run.waitExit(300ms)) << "the pause did not wait for its key";
    // One byte without a newline is enough, since a pipe has no line editing that would hold it
    // back.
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
    // If the pause read what was already queued, the "y" would end it well within this time.
    EXPECT_FALSE(run.waitExit(500ms)) << "a key typed ahead satisfied the pause";
    run.type("k");  // one key, no Enter
    const auto status = run.waitExit(5s);
    ASSERT_TRUE(status) << run.screen().text();
    // The status is the raw one from wait, so WEXITSTATUS means something only once WIFEXITED
    // holds.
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
    // The two extra arguments show that only the first one selects the mode.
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
    // Four results are enough to judge the pace; the run is then killed rather than followed to
    // its end.
    ASSERT_TRUE(run.out().waitForCount("^publish ret=", 4, 10s)) << run.out().text();
    run.signal(SIGKILL);
    // Once the driver has ended it can add no more lines to the output examined below.
    run.waitExit(5s);

    // Each publish fails with NO_CONN, but for one libmosquitto 2.0.11 takes
    // as sent: its loop thread's reconnect puts the new socket into the
    // handle before the connect is refused, and a publish in that moment is
    // written to it (its "sending PUBLISH" line comes first) and returns 0.
    const Lines lines = run.out().texts();
    const std::string failed = "publish ret=" + std::to_string(MOSQ_ERR_NO_CONN);
    std::size_t nFailed = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // rfind with position 0 can match only at the start of the line, which makes it a prefix
        // test.
        if (lines[i].rfind("publish ret=", 0) != 0) {
            continue;
        }
        if (lines[i] == failed) {
            ++nFailed;
            continue;
        }
        EXPECT_EQ(lines[i], "publish ret=0") << run.out().text();
        // Must stay fatal: with i at 0, the i - 1 below would wrap around to a huge index.
        ASSERT_GT(i, 0u);
        EXPECT_NE(lines[i - 1].find("] onLog,level=16,str=Client vorlix_publish_0 sending PUBLISH ("),
                  std::string::npos)
            << run.out().text();
    }
    // Of the four results waited for, one may be the exception described above, which leaves
    // three.
    EXPECT_GE(nFailed, 3u) << run.out().text();
    const std::vector<Line> publishes = run.out().matching("^publish ret=");
    ASSERT_GE(publishes.size(), 3u);
    for (std::size_t i = 1; i < publishes.size(); ++i) {
        // Each gap is checked by itself, so a late publish cannot be evened out by an early one. A
        // gap of 1.02 s passes; two publishes in quick succession fail the lower bound.
        const double gap = secondsBetween(publishes[i - 1], publishes[i]);
        EXPECT_GT(gap, 0.9);
        EXPECT_LT(gap, 1.5);
    }
    EXPECT_EQ(run.out().count("onDisconnect"), 1u) << run.out().text();
    EXPECT_EQ(lines.at(0), kVersionLine);
    EXPECT_EQ(lines.at(1), "startPublish");
    // Taking the line by index also fixes the order: the failure is reported before the first
    // publish result.
    EXPECT_EQ(lines.at(2),
              "[Mosquitto] onDisconnect,rc=14,error=Connection Refused: unknown reason.,"
              "[Connection refused],props=(nil)");
}

TEST(PublishRunTest, AHundredNumberedMessagesReachAForeignSubscriberOneASecond)
{
    Broker broker;
    broker.start();
    Process subscriber(foreignSubscriber());
    // The driver may start only when the broker has logged the subscription. Messages published
    // earlier could miss this subscriber, and the comparison below would come up short.
    ASSERT_TRUE(broker.log().waitFor("\ttest_topic \\(QoS 0\\)$", 5s));

    Process run(driverRun({"publish"}));
    // A hundred messages at one a second take about 99 s, so the limit leaves some 40 s to spare.
    ASSERT_TRUE(run.out().waitFor("^\\[Mosquitto\\] onDisconnect,rc=0,", 140s)) << run.out().text();
    // The subscriber is a process of its own and may print the last message after the driver has
    // already disconnected.
    ASSERT_TRUE(subscriber.out().waitFor("^test_topic test message 100$", 5s));

    // Comparing the full list catches lost, repeated and reordered messages alike.
    EXPECT_EQ(subscriber.out().texts(), publishRunMessages());

    const std::vector<Line> publishes = run.out().matching("^publish ret=");
    for (const Line& line : publishes) {
        EXPECT_EQ(line.text, "publish ret=0");
    }
    // Fatal because front() and back() below need a list that is not empty.
    ASSERT_EQ(publishes.size(), 100u);
    // A hundred publishes have 99 gaps between them, hence about 99 s. The upper bound of 103 s
    // allows an average gap of roughly 1.04 s.
    const double span = secondsBetween(publishes.front(), publishes.back());
    EXPECT_GT(span, 98.5);
    EXPECT_LT(span, 103.0);

    const Lines lines = run.out().texts();
    EXPECT_EQ(lines.at(0), kVersionLine);
    EXPECT_EQ(lines.at(1), "startPublish");
    EXPECT_EQ(run.out().count("^\\[Mosquitto\\] onConnect,rc=0,flags=0,props=\\(nil\\)$"), 1u);
    for (int mid = 1; mid <= 100; ++mid) {
        // The comma after the number keeps mid=1 from also matching mid=10 or mid=100.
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
    // Here the pause is ended by end of input instead of a key, and the driver must still exit
    // with 0.
    run.closeInput();
    EXPECT_EQ(run.exitCode(5s), 0);
}

namespace {

// Both flags must be set for true. On Linux the master side of a pseudo-terminal reports the
// settings its programs see. If they can't be read, the zeroed struct gives false along with a
// test failure.
bool canonicalWithEcho(int terminalFd)
{
    termios settings {};
    EXPECT_EQ(tcgetattr(terminalFd, &settings), 0);
    return (settings.c_lflag & ICANON) != 0 && (settings.c_lflag & ECHO) != 0;
}

// Waits until every process of pids has ended; the ones still there.
std::vector<pid_t> stillRunning(const std::vector<pid_t>& pids, Clock::duration timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    std::vector<pid_t> left = pids;
    while (true) {
        // Polls instead of calling waitpid, which works only for a process's own children; these
        // were started by the driver or below it.
        left.erase(std::remove_if(left.begin(), left.end(), processEnded), left.end());
        // Tested after the sweep, so even a zero timeout looks at each process once. An empty
        // result means that all have ended.
        if (left.empty() || Clock::now() > deadline) {
            return left;
        }
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace

// How the pause is ended: a signal sent to the driver, or a key of the
// terminal that makes one (then the terminal signals the driver's group).
struct PauseEndCase {
    const char* name;
    // Also set for the keyboard cases, where it is the signal the key is expected to raise.
    int nSignal;
    const char* keys;  // nullptr: the signal is sent to the driver
    friend void PrintTo(const PauseEndCase& c, std::ostream* os) { *os << c.name; }
};

class PauseSignalTest : public ::testing::TestWithParam<PauseEndCase> {};

TEST_P(PauseSignalTest, OnATerminalLeavesNoProcessAndRestoresTheTerminal)
{
    // As from a login shell, the driver does not lead the terminal's session,
    // so its end alone hangs up nothing. The shell outlives the keyboard's
    // signals to tell the driver's status, and hands the driver a descriptor
    // (as scripts/run does its lock) that the pause must not keep.
    const std::string command = "ulimit -c 0; trap : INT QUIT; '" + std::string(kDriver) +
                                "' 8</dev/null; echo \"driver status $?\"; sleep 10";
    // A trap with a command is reset to the default in programs the shell starts, so the driver
    // can still die of SIGINT and SIGQUIT. An empty trap would be inherited as "ignore".
    TerminalProcess session({"/bin/sh", "-c", command});
    ASSERT_TRUE(session.screen().waitForText(kVersionLine, 5s));
    // Without this starting point, finding the same mode at the end would not show that anything
    // was restored.
    ASSERT_TRUE(canonicalWithEcho(session.masterFd()));
    session.type("\n");
    ASSERT_TRUE(session.screen().waitForText(kPausePrompt, 5s)) << session.screen().text();
    std::this_thread::sleep_for(200ms);  // into the key's read
    const std::vector<pid_t> driver = descendantsOf(session.pid());
    ASSERT_FALSE(driver.empty());
    // Collected while the driver lives: once it ends, its children get another parent and can't be
    // found through it.
    const std::vector<pid_t> pause = descendantsOf(driver.front());
    ASSERT_GE(pause.size(), 2u) << "expected the pause's shell and its reader";
    EXPECT_FALSE(canonicalWithEcho(session.masterFd())) << "the pause did not take single keys";
    for (const pid_t pid : pause) {
        // The entry under /proc exists only while the descriptor is open, so a failing access is
        // what is wanted.
        EXPECT_NE(access(("/proc/" + std::to_string(pid) + "/fd/8").c_str(), F_OK), 0)
            << "pid " << pid << " holds the driver's descriptor 8";
    }

    if (GetParam().keys != nullptr) {
        session.type(GetParam().keys);
    } else {
        // Only the driver gets this signal, so the pause's processes have to notice its end on
        // their own. With SIGKILL the driver has no chance to clean up.
        kill(driver.front(), GetParam().nSignal);
    }
    // The shell's exit status of a process that a signal ended.
    const std::string status = "driver status " + std::to_string(128 + GetParam().nSignal);
    // The prompt's line may have no end: the key that ends it never came.
    EXPECT_TRUE(session.screen().waitFor(status + "\r?$", 5s)) << session.screen().text();
    // The shell prints the status before its "sleep 10", so it still holds the terminal during
    // these 3 s and its settings can be read afterwards.
    EXPECT_EQ(stillRunning(pause, 3s), std::vector<pid_t>{});
    EXPECT_TRUE(canonicalWithEcho(session.masterFd()));
}

// The expected statuses are 128 plus the signal number: 143, 129, 137, 130 and 131 in this order
// on Linux.
INSTANTIATE_TEST_SUITE_P(
    Signals, PauseSignalTest,
    ::testing::Values(PauseEndCase{"Terminated", SIGTERM, nullptr},
                      PauseEndCase{"Hangup", SIGHUP, nullptr},
                      PauseEndCase{"Killed", SIGKILL, nullptr},
                      PauseEndCase{"InterruptKey", SIGINT, "\x03"},
                      PauseEndCase{"QuitKey", SIGQUIT, "\x1c"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PauseSignalTest, FromAPipeLeavesNoProcess)
{
    Process run(driverRun({}));
    run.write("\n");
    ASSERT_TRUE(run.out().waitForText(kPausePrompt, 5s));
    std::this_thread::sleep_for(200ms);
    // There is no shell in between here, so the descendants of run are the pause's processes
    // themselves.
    const std::vector<pid_t> pause = descendantsOf(run.pid());
    ASSERT_GE(pause.size(), 2u) << "expected the pause's shell and its reader";
    run.signal(SIGTERM);
    const auto status = run.waitExit(5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
    EXPECT_EQ(stillRunning(pause, 3s), std::vector<pid_t>{});
}

TEST(WaitHintTest, OnATerminalEachWaitSaysItTakesEnter)
{
    Broker broker(tlsBroker("pw-hint-77"));
    broker.start();
    const std::string command = "KELMOSQUITTO_CAFILE='" + broker.caFile() +
                                "' KELMOSQUITTO_PASSWORD=pw-hint-77 exec '" + kDriver +
                                "' subscribe";
    // exec in the command puts the driver in the shell's place, so waitExit below gives the
    // driver's own status.
    TerminalProcess run({"/bin/sh", "-c", command});
    ASSERT_TRUE(run.screen().waitFor(kSubscribed, 10s)) << run.screen().text();
    const auto stopHint = run.screen().waitFor("^press Enter to stop the client\r?$", 5s);
    ASSERT_TRUE(stopHint) << run.screen().text();
    EXPECT_TRUE(run.screen().waitFor("^subscribe ret=0,", 0s));
    EXPECT_LT(*run.screen().waitFor("^subscribe ret=0,", 0s), *stopHint);

    run.type("x");  // a key without Enter does not reach the wait
    // The terminal holds the "x" back until Enter, then hands over "x\n" as one line.
    EXPECT_FALSE(run.screen().waitFor("exitThread,pHandle=\\(nil\\),begin", 500ms));
    run.type("\n");
    const auto stopped = run.screen().waitFor("exitThread,pHandle=\\(nil\\),end\r?$", 5s);
    ASSERT_TRUE(stopped) << run.screen().text();
    const auto finishHint = run.screen().waitFor("^press Enter to finish\r?$", 5s, *stopped);
    ASSERT_TRUE(finishHint) << run.screen().text();
    // The line "x" ended the first wait alone: the second one still waits.
    EXPECT_FALSE(run.screen().waitForText(kPausePrompt, 500ms)) << run.screen().text();
    run.type("\n");
    ASSERT_TRUE(run.screen().waitForText(kPausePrompt, 5s));
    run.type("k");
    const auto status = run.waitExit(5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    // One hint for each of the two waits and none for the pause, which takes any single key.
    EXPECT_EQ(run.screen().count("^press Enter"), 2u) << run.screen().text();
}

TEST(WaitHintTest, FromAPipeNothingIsAdded)
{
    Broker broker(tlsBroker("pw-hint-78"));
    broker.start();
    Process run(subscribeRun(broker.caFile(), "pw-hint-78"));
    ASSERT_TRUE(run.out().waitFor(kSubscribed, 10s)) << run.out().text();
    run.write("\n");
    expectOrderlyEnd(run, 5s);
    EXPECT_TRUE(run.err().text().empty()) << run.err().text();
    // Not anchored, so the hint would be found in the middle of a line too.
    EXPECT_EQ(run.out().count("press Enter"), 0u);
}
