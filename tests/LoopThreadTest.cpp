/*
 * Runs a client's loop thread against brokers that accept, refuse, freeze, stay silent or are
 * absent, and judges it by printed lines and elapsed time. The usual path is to open a stdout
 * capture, create and connect a client, start its thread, wait for a line that proves the wanted
 * state, stop the client, then compare lines and seconds. The loop thread and the test's own
 * thread print into one log, so tests sort lines by origin or search from a remembered index.
 * Brokers share fixed ports, so one has to be gone before its successor starts.
 */
#include "Broker.h"
#include "DriverRuns.h"
#include <kelmosquitto/MyKelMosquitto.h>
#include "SilentListener.h"
#include "StdoutCapture.h"
#include "StopLines.h"
#include "TcpTable.h"
#include "Tools.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

// These are regular expressions, so the parentheses of a printed null handle are escaped. This one
// stays open at its end for callers to append the values they expect, as in
// "nRet=2,m_bRun=1,nReconnectDelay=1$"; the next two are anchored and match whole lines.
const std::string kLoopReturn = kTag + "routine,pHandle=\\(nil\\),loopForever 2 ";
const std::string kLoopEnter = kTag + "routine,pHandle=\\(nil\\),loopForever 1$";
const std::string kRoutineEnd = kTag + "routine,pHandle=\\(nil\\),end$";

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Times one exitThread call.
double timedExit(MyKelMosquitto& client)
{
    // The measured span is the whole call, including any wait for the loop thread to end, which is
    // what the limits in the tests are about.
    const Clock::time_point start = Clock::now();
    client.exitThread();
    return secondsSince(start);
}

// A client that speaks MQTT 5 with the given password and reconnect delay.
void prepare(MyKelMosquitto& client, const std::string& id, const std::string& password,
             unsigned int delay)
{
    // The handle has to exist first, because the protocol option is set directly on m_mosq.
    // Passing the delay as both values with false at the end keeps the wait constant, so a test
    // can expect one exact nReconnectDelay in the log.
    client.create(id);
    mosquitto_int_option(client.m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    client.setUserPassword("root", password);
    client.setReconnectDelay(delay, delay, false);
}

// Stops its loop thread on the way out, so that a failed assertion cannot
// leave the destructor waiting on a library loop that never returns.
class StoppingClient : public MyKelMosquitto {
public:
    // This also runs after a test's own exitThread call. The second stop finds no thread and
    // prints nothing, which the exact line counts taken after a client's scope has ended depend
    // on.
    ~StoppingClient() override { exitThread(); }
};

// With this configuration a client that gives the password "wrong" gets its TCP connection but is
// refused at the MQTT level, so connect() succeeds and the library loop returns shortly
// afterwards.
BrokerConfig passwordBroker()
{
    BrokerConfig config;
    config.plainNeedsPassword = true;
    return config;
}

}  // namespace

// Follows one full cycle: refusal, loop return, the thread's own disconnect report, countdown, new
// loop, and finally a reconnect that succeeds. Each wait starts at the index of the line found
// before it, so an earlier match cannot stand in for a later event.
TEST(LoopThreadTest, ALoopReturnIsReportedThenTheClientReconnectsAfterTheDelay)
{
    // Held by pointer so that it can be destroyed halfway through the test, which frees the port
    // for the accepting broker.
    auto refusing = std::make_unique<Broker>(passwordBroker());
    refusing->start();
    StdoutCapture capture;
    const LineLog& out = capture.log();
    StoppingClient client;
    prepare(client, "kel-loop", "wrong", 1);
    // Recorded before the connection exists. The refused attempts cannot use it, so its delivery
    // at the end shows that the record survives failed connections.
    client.addSubscription(0, "loop/topic");
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    client.startThread();

    // An MQTT 5 refusal makes the library loop return MOSQ_ERR_PROTOCOL.
    const auto loopReturn = out.waitFor(kLoopReturn + "nRet=2,m_bRun=1,nReconnectDelay=1$", 5s);
    ASSERT_TRUE(loopReturn) << out.text();
    const auto ownDisconnect = out.waitFor(kTag + "onDisconnect,", 5s, *loopReturn);
    ASSERT_TRUE(ownDisconnect);
    // The report has to be the very next line of the log, not merely a later one.
    EXPECT_EQ(*ownDisconnect, *loopReturn + 1);
    // The number 2 is rendered twice, once as a connect return code and once as a library error
    // code. The two texts differ because the tables differ; here the second one describes what
    // happened.
    EXPECT_EQ(out.texts().at(*ownDisconnect),
              "[Mosquitto] onDisconnect,rc=2,error=Connection Refused: identifier rejected.,"
              "[A network protocol error occurred when communicating with the broker.],props=(nil)");
    const auto reenter = out.waitFor(kLoopEnter, 5s, *loopReturn);
    ASSERT_TRUE(reenter);
    const std::vector<Line> lines = out.lines();
    // Measured between the times of the two captured lines, so delays in the waiting test thread
    // don't count. With a delay of 1 s the gap may lie between 0.9 and 1.5 s.
    const double countdown =
        std::chrono::duration<double>(lines[*reenter].time - lines[*loopReturn].time).count();
    EXPECT_GT(countdown, 0.9);
    EXPECT_LT(countdown, 1.5);

    // A broker that lets the client in: the reconnect succeeds and the
    // recorded subscription works again.
    refusing.reset();
    Broker accepting;
    accepting.start();
    // The limit is generous because an attempt made while neither broker listens fails and costs
    // another delay of 1 s before the next one.
    const auto connected = out.waitFor(kTag + "onConnect,rc=0,", 10s, *reenter);
    ASSERT_TRUE(connected) << out.text();
    ASSERT_TRUE(out.waitFor(kSubscribed, 5s, *connected));
    runOrThrow({kMosquittoPub, "-h", "127.0.0.1", "-t", "loop/topic", "-m", "back again"});
    // The payload "back again" has 10 characters, hence payloadlen=10. The message id is left
    // open.
    EXPECT_TRUE(out.waitFor("^mid=\\d+,topic=loop/topic,qos=0,retain=0,payloadlen=10,payload=back again$", 5s));
    client.exitThread();
}

// Lets the client be refused at least three times, then checks the pairing of each loop return
// with the line after it. The capture is stopped before the lines are read, so the list no longer
// changes.
TEST(LoopThreadTest, EveryLoopReturnGivesExactlyOneDisconnectLineOfItsOwn)
{
    Broker broker(passwordBroker());
    broker.start();
    StdoutCapture capture;
    const LineLog& out = capture.log();
    StoppingClient client;
    prepare(client, "kel-loop-count", "wrong", 1);
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    client.startThread();
    ASSERT_TRUE(out.waitForCount(kLoopReturn, 3, 10s)) << out.text();
    client.exitThread();
    capture.stop();

    // The loop thread's own lines: the owner's stop may come in between.
    std::vector<std::string> lines;
    // Owner lines are removed because they come from another thread and could fall between a loop
    // return and its disconnect report, which would break the comparison of neighbours below.
    for (const std::string& line : out.texts()) {
        if (line.rfind("[Mosquitto] exitThread,", 0) != 0) {
            lines.push_back(line);
        }
    }
    std::size_t returns = 0;
    // The bound keeps lines[i + 1] valid. An empty list is handled too, since i + 1 is compared
    // and nothing is subtracted from the size.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i].find("loopForever 2 ") != std::string::npos) {
            ++returns;
            EXPECT_EQ(lines[i + 1].rfind("[Mosquitto] onDisconnect,rc=", 0), 0u) << lines[i + 1];
            EXPECT_NE(lines[i + 1].find(",props=(nil)"), std::string::npos);
        }
    }
    EXPECT_GE(returns, 3u);
    // Compares two totals over the whole run: each refused attempt gives one onConnect with rc=135
    // and ends one library loop, so an extra or a lost callback shows up here.
    EXPECT_EQ(out.count(kTag + "onConnect,rc=135,"), out.count(kLoopReturn));
}

// The normal stop of a live session. It takes at least the half second that exitThread waits, but
// ends before the watchdog prints its first line, so the owner prints exactly three lines.
TEST(ExitThreadTest, ConnectedClientStopsAfterHalfASecondWithASilentWatchdog)
{
    Broker broker;
    broker.start();
    StdoutCapture capture;
    const LineLog& out = capture.log();
    StoppingClient client;
    client.create("kel-exit-connected");
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    client.startThread();
    ASSERT_TRUE(out.waitFor(kTag + "onConnect,rc=0,", 5s));
    // Everything from this index on belongs to the stop; the connection's own lines lie before it.
    const std::size_t before = out.lines().size();

    const double seconds = timedExit(client);
    EXPECT_GE(seconds, 0.5);
    EXPECT_LT(seconds, 0.8);
    capture.stop();

    // The owner's lines and the loop thread's lines, each in their order; in
    // threaded mode the library reports the disconnect on the loop thread.
    std::vector<std::string> owner;
    std::vector<std::string> loop;
    const std::vector<std::string> lines = out.texts();
    // Library log lines are dropped because their number and place are not part of the
    // expectation. The rest is split by the text "exitThread,", since the order between the two
    // threads is not fixed while the order within each one is.
    for (std::size_t i = before; i < lines.size(); ++i) {
        if (lines[i].find("onLog,") != std::string::npos) {
            continue;
        }
        (lines[i].find("exitThread,") != std::string::npos ? owner : loop).push_back(lines[i]);
    }
    EXPECT_EQ(owner, (std::vector<std::string>{
                         "[Mosquitto] exitThread,pHandle=(nil),begin",
                         "[Mosquitto] exitThread,pHandle=(nil),disconnect,nRet=0",
                         "[Mosquitto] exitThread,pHandle=(nil),end",
                     }));
    // Two disconnect reports are expected: the library's callback for the DISCONNECT just sent,
    // then the loop thread's own after its loop has returned. m_bRun=0 in between shows that the
    // run flag was already cleared when the loop came back, so no countdown follows.
    EXPECT_EQ(loop, (std::vector<std::string>{
                        "[Mosquitto] onDisconnect,rc=0,error=Connection Accepted.,[No error.],props=(nil)",
                        "[Mosquitto] routine,pHandle=(nil),loopForever 2 nRet=0,m_bRun=0,nReconnectDelay=1",
                        "[Mosquitto] onDisconnect,rc=0,error=Connection Accepted.,[No error.],props=(nil)",
                        "[Mosquitto] routine,pHandle=(nil),end",
                    }));
    // The thread's last line has to come before the owner's, so exitThread returns only after the
    // routine has finished. The zero timeouts search what is already captured.
    EXPECT_LT(*out.waitFor(kRoutineEnd, 0s, before),
              *out.waitFor(kTag + "exitThread,pHandle=\\(nil\\),end$", 0s, before));
}

// The library's own reconnect sleep, which a DISCONNECT without a connection
// does not wake, ends at the watchdog's first pass.
TEST(ExitThreadTest, WithoutABrokerTheStopWakesTheLibrarysReconnectSleep)
{
    StdoutCapture capture;
    const LineLog& out = capture.log();
    // Declared outside the block so that the client, and the second stop in its destructor, are
    // finished before the capture is stopped and the lines are counted.
    double seconds = 0;
    {
        StoppingClient client;
        prepare(client, "kel-exit-asleep", "", 15);
        // Nothing listens on the port, so the connect fails at once with a system error. The
        // thread is started all the same and has to cope with a client that was never connected.
        ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_ERRNO);
        client.startThread();
        ASSERT_TRUE(out.waitFor(kLoopEnter, 5s));
        std::this_thread::sleep_for(200ms);  // into the library's reconnect sleep
        seconds = timedExit(client);
    }
    capture.stop();
    // Longer than the half second of a connected stop, because the library's sleep has to be ended
    // first, yet far below the 15 s that sleep would last if nothing woke it.
    EXPECT_GE(seconds, 1.0);
    EXPECT_LT(seconds, 2.0) << out.text();
    // The disconnect attempt returns 4, the library's code for a client without a connection. It
    // is printed once as a result and once as a failure with its text.
    EXPECT_EQ(out.count(kTag + "exitThread,pHandle=\\(nil\\),disconnect,nRet=4$"), 1u);
    EXPECT_EQ(out.count(kTag + "exitThread,pHandle=\\(nil\\),disconnect fail,nRet=4,"
                               "The client is not currently connected.$"),
              1u);
    EXPECT_GE(out.count(kWatchdog), 1u) << out.text();
    // Once woken, the library loop returns 0 although there was never a session. With m_bRun=0 the
    // thread then ends without counting down the 15 s.
    EXPECT_EQ(out.count(kLoopReturn + "nRet=0,m_bRun=0,nReconnectDelay=15$"), 1u) << out.text();
    EXPECT_EQ(out.count(kRoutineEnd), 1u);
}

namespace {

// Once armed, holds the loop thread for a while in the onDisconnect that
// follows its library loop, as a slow handler would, so that a stop's
// watchdog makes several passes.
class LingeringClient : public StoppingClient {
public:
    // The base handler runs first, so the line is printed before the pause. A null props marks the
    // thread's own report; the exchange disarms it in the same step, so one arm() gives one pause
    // of 1.7 s, long enough for three passes half a second apart.
    void onDisconnect(int rc, const mosquitto_property* props) override
    {
        MyKelMosquitto::onDisconnect(rc, props);
        if (props == nullptr && m_bArmed.exchange(false)) {
            std::this_thread::sleep_for(1700ms);
        }
    }
    void arm() { m_bArmed.store(true); }

private:
    // Atomic because the test's thread sets it while the loop thread reads and clears it.
    std::atomic<bool> m_bArmed{false};
};

}  // namespace

// Uses the lingering handler to stretch the stop over several watchdog passes, then checks their
// spacing and numbering, and that the numbering goes on with a second client.
TEST(ExitThreadTest, WithoutABrokerTheWatchdogRepeatsEveryHalfSecondAndCountsOn)
{
    StdoutCapture capture;
    const LineLog& out = capture.log();
    double firstStop = 0;
    {
        LingeringClient client;
        prepare(client, "kel-exit-nobroker", "", 3);
        ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_ERRNO);
        client.startThread();
        ASSERT_TRUE(out.waitFor(kLoopEnter, 5s));
        // Gives the thread time to get from its "loopForever 1" line into the library's reconnect
        // sleep, so that the stop meets it there.
        std::this_thread::sleep_for(200ms);
        client.arm();
        firstStop = timedExit(client);
    }
    const std::string end = kTag + "exitThread,pHandle=\\(nil\\),end$";
    ASSERT_TRUE(out.waitFor(end, 5s));  // then every earlier line has been read too
    // Waking the library's sleep takes about 1 s and the armed handler adds 1.7 s, so about 2.7 s
    // is expected, with room on both sides.
    EXPECT_GE(firstStop, 2.0);
    EXPECT_LT(firstStop, 3.5);

    const std::vector<Line> watchdog = out.matching(kWatchdog);
    ASSERT_GE(watchdog.size(), 3u) << out.text();
    for (std::size_t i = 0; i < watchdog.size(); ++i) {
        // The expected nWait is the index itself, so this holds only if no earlier stop in the
        // same process has printed a watchdog line. The count belongs to the process and not to
        // the client, as the second half of the test shows.
        EXPECT_EQ(watchdog[i].text, "[Mosquitto] exitThread,disconnect,pHandle=(nil),nWait=" +
                                        std::to_string(i) +
                                        ",nRet=4,The client is not currently connected.");
        // The first pass has no predecessor to measure from. The later ones should be about 0.5 s
        // apart.
        if (i > 0) {
            const double gap =
                std::chrono::duration<double>(watchdog[i].time - watchdog[i - 1].time).count();
            EXPECT_GT(gap, 0.4);
            EXPECT_LT(gap, 0.7);
        }
    }

    // A second stop in the process continues the count.
    {
        LingeringClient client;
        prepare(client, "kel-exit-nobroker-2", "", 3);
        client.connect("127.0.0.1", kPlainPort, 60, "");
        client.startThread();
        // The count is 2 because the log still holds the first client's line; waiting for one
        // match would return at once. The same holds for the end line below.
        ASSERT_TRUE(out.waitForCount(kLoopEnter, 2, 5s));
        std::this_thread::sleep_for(200ms);
        client.arm();
        client.exitThread();
    }
    ASSERT_TRUE(out.waitForCount(end, 2, 5s));
    // If the first stop printed three lines, numbered 0 to 2, the second has to begin at 3. The
    // comma after the number keeps 3 from matching 30.
    EXPECT_TRUE(out.waitFor(kWatchdog + std::to_string(watchdog.size()) + ",", 0s)) << out.text();
}

TEST(ExitThreadTest, DuringTheCountdownTheThreadLeavesWithinASecondWithoutReconnecting)
{
    Broker broker(passwordBroker());
    broker.start();
    StdoutCapture capture;
    const LineLog& out = capture.log();
    StoppingClient client;
    prepare(client, "kel-exit-countdown", "wrong", 10);
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    client.startThread();
    const auto loopReturn = out.waitFor(kLoopReturn + "nRet=2,m_bRun=1,nReconnectDelay=10$", 5s);
    ASSERT_TRUE(loopReturn) << out.text();
    // Puts the stop well inside the 10 s countdown, after more than one of its seconds has passed.
    std::this_thread::sleep_for(1500ms);

    const std::size_t before = out.lines().size();
    const double seconds = timedExit(client);
    capture.stop();  // everything printed is in the log now
    EXPECT_LT(seconds, 1.6);
    EXPECT_TRUE(out.waitFor(kRoutineEnd, 0s, before));
    // With the capture stopped, these searches with zero timeouts are final. From the stop on
    // there may be neither a new library loop nor a CONNECT, so the countdown was abandoned and
    // not merely cut short.
    EXPECT_FALSE(out.waitFor(kLoopEnter, 0s, before));
    EXPECT_FALSE(out.waitFor("sending CONNECT", 0s, before));
}

TEST(ExitThreadTest, AStopRightAfterTheStartStillSendsTheDisconnect)
{
    Broker broker;
    broker.start();
    // A frozen broker takes the connection but answers nothing, so the stop
    // comes before any CONNACK, as when a key is waiting before the run starts.
    broker.freeze();
    StdoutCapture capture;
    MyKelMosquitto client;
    client.create("kel-exit-at-once");
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    client.startThread();
    // There is deliberately no wait after startThread: the stop may arrive before the new thread
    // has entered its loop.
    client.exitThread();
    capture.stop();
    // The kernel keeps what the client sent while the broker was frozen. Once thawed, the broker
    // reads it and logs the DISCONNECT, even though the client finished earlier.
    broker.thaw();
    EXPECT_TRUE(broker.log().waitFor("Received DISCONNECT from kel-exit-at-once$", 5s))
        << broker.log().text() << capture.log().text();
    // The early stop must not make the thread skip its loop: it enters once, and only once.
    EXPECT_EQ(capture.log().count(kLoopEnter), 1u) << capture.log().text();
}

// A stop without a thread has to leave before it prints even its "begin" line and before its
// half-second wait, hence the limit of 0.05 s and the empty log.
TEST(ExitThreadTest, WithoutALoopThreadItPrintsNothingAndReturnsAtOnce)
{
    StdoutCapture capture;
    StoppingClient client;
    client.create("kel-exit-idle");
    const double seconds = timedExit(client);
    capture.stop();
    EXPECT_LT(seconds, 0.05);
    EXPECT_TRUE(capture.log().texts().empty()) << capture.log().text();
}

TEST(StartThreadTest, ASecondStartPrintsNothingAndStartsNothing)
{
    Broker broker;
    broker.start();
    StdoutCapture capture;
    const LineLog& out = capture.log();
    StoppingClient client;
    client.create("kel-start-twice");
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    client.startThread();
    ASSERT_TRUE(out.waitFor(kLoopEnter, 5s));
    // The thread is known to be inside its loop by now, so this call meets a running thread. The
    // counts below would be 2 if it printed or started anything.
    client.startThread();
    client.exitThread();
    capture.stop();
    EXPECT_EQ(out.count(kTag + "startThread,pHandle=\\(nil\\)$"), 1u);
    EXPECT_EQ(out.count(kTag + "routine,pHandle=\\(nil\\),begin$"), 1u);
    EXPECT_EQ(out.count(kRoutineEnd), 1u);
}

// One row of the countdown test: whether the client gets a library handle, the delay set on it,
// and the number the log has to show. PrintTo makes a failure name the row instead of dumping the
// object's bytes.
struct DelayCase {
    const char* name;
    bool handle;
    unsigned int delay;
    std::string shown;
    friend void PrintTo(const DelayCase& c, std::ostream* os) { *os << c.name; }
};

class LoopDelayTest : public ::testing::TestWithParam<DelayCase> {};

// Checks which delay the thread announces after a loop return, and that the stop is quick whatever
// that number is: even with 2147483647 s to wait, exitThread has to return within 1.6 s.
TEST_P(LoopDelayTest, TheCountdownUsesTheHandlesDelay)
{
    Broker broker(passwordBroker());
    broker.start();
    StdoutCapture capture;
    const LineLog& out = capture.log();
    StoppingClient client;
    if (GetParam().handle) {
        prepare(client, "kel-delay", "wrong", GetParam().delay);
        client.connect("127.0.0.1", kPlainPort, 60, "");
    } else {
        // The byte 0xff is not valid UTF-8, so no handle is created. The thread still runs, its
        // loop call returns an error, and the fallback delay appears in the log.
        client.create("\xff no handle");  // the library refuses the id
    }
    client.startThread();
    EXPECT_TRUE(out.waitFor(kLoopReturn + "nRet=\\d+,m_bRun=1,nReconnectDelay=" +
                                GetParam().shown + "$",
                            5s))
        << out.text();
    EXPECT_LT(timedExit(client), 1.6);
}

// The announced number is a signed 32-bit value of at least 1. A delay of 0 becomes 1, UINT_MAX
// (4294967295) is cut to 2147483647, and 4 passes through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Delays, LoopDelayTest,
    ::testing::Values(DelayCase{"NoHandleFallsBackTo15", false, 0, "15"},
                      DelayCase{"ZeroIsHeldAsOne", true, 0, "1"},
                      DelayCase{"SetDelay", true, 4, "4"},
                      DelayCase{"AboveInt32IsClamped", true, UINT_MAX, "2147483647"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DestructorTest, StopsALoopThreadThatWaitsToReconnect)
{
    Broker broker(passwordBroker());
    broker.start();
    StdoutCapture capture;
    const LineLog& out = capture.log();
    // Lives outside the block and is set as its last statement, so the time measured after the
    // block is that of the client's destructor alone.
    Clock::time_point start;
    {
        MyKelMosquitto client;
        prepare(client, "kel-destructor", "wrong", 10);
        client.connect("127.0.0.1", kPlainPort, 60, "");
        client.startThread();
        ASSERT_TRUE(out.waitFor(kLoopReturn, 5s));
        start = Clock::now();
    }
    // The client was in a 10 s countdown, so a limit of 1.2 s shows that the destructor interrupts
    // the wait.
    EXPECT_LT(secondsSince(start), 1.2);
    capture.stop();
    EXPECT_TRUE(out.waitFor(kRoutineEnd, 0s));
}

namespace {

std::size_t threadsOfThisProcess()
{
    // Linux lists one directory entry per thread here, and the iterator leaves out "." and "..",
    // so the distance is the thread count.
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

}  // namespace

// Nothing but the destructor stops this one: it ends the session, so no will
// would go out, and leaves no thread behind.
TEST(DestructorTest, EndsAConnectedLoopThreadWithinTwoSeconds)
{
    Broker broker;
    broker.start();
    StdoutCapture capture;
    const LineLog& out = capture.log();
    // Taken after the broker and the capture were set up, so threads they may own are part of the
    // baseline and the client's thread is the only expected difference.
    const std::size_t threads = threadsOfThisProcess();
    auto client = std::make_unique<MyKelMosquitto>();
    client->create("kel-destroy-connected");
    ASSERT_EQ(client->connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    client->startThread();
    ASSERT_TRUE(out.waitFor(kTag + "onConnect,rc=0,", 5s)) << out.text();
    EXPECT_EQ(threadsOfThisProcess(), threads + 1);

    const Clock::time_point start = Clock::now();
    client.reset();
    EXPECT_LT(secondsSince(start), 2.0);
    // Compared while the capture is still running, as it was at the baseline. Equality means the
    // loop thread has really ended, not just been told to.
    EXPECT_EQ(threadsOfThisProcess(), threads);
    capture.stop();
    EXPECT_TRUE(out.waitFor(kRoutineEnd, 0s)) << out.text();
    // The destructor ends the thread without the printed steps of exitThread, yet the broker still
    // has to see a proper DISCONNECT.
    EXPECT_FALSE(out.waitFor(kTag + "exitThread,", 0s)) << out.text();
    EXPECT_TRUE(broker.log().waitFor("Received DISCONNECT from kel-destroy-connected$", 5s))
        << broker.log().text();
}

TEST(DestructorTest, DeletingThroughTheBaseStopsTheLoopThread)
{
    Broker broker(passwordBroker());
    broker.start();
    StdoutCapture capture;
    auto* client = new MyKelMosquitto;
    prepare(*client, "kel-base-delete", "wrong", 10);
    client->connect("127.0.0.1", kPlainPort, 60, "");
    client->startThread();
    ASSERT_TRUE(capture.log().waitFor(kLoopReturn, 5s));
    // Deletion through the base pointer has to reach the derived destructor, which needs a virtual
    // one in KelMosquitto. The routine's end line proves that the thread was stopped on this path
    // too.
    KelMosquitto* base = client;
    delete base;
    capture.stop();
    EXPECT_TRUE(capture.log().waitFor(kRoutineEnd, 0s));
}

struct StalledCase {
    const char* name;
    bool tls;  // the TLS handshake stalls; otherwise the CONNACK never comes
    friend void PrintTo(const StalledCase& c, std::ostream* os) { *os << c.name; }
};

class StalledConnectionTest : public ::testing::TestWithParam<StalledCase> {};

// A peer that takes the connection and never answers: the stop must not wait
// for the keep-alive to run out.
TEST_P(StalledConnectionTest, TheStopEndsWithinThreeSecondsWithItsLinesInOrder)
{
    BrokerConfig config;
    config.tls = true;
    Broker certificates(config);  // never started: only its CA file is used
    const int port = GetParam().tls ? kTlsPort : kPlainPort;
    // Has to listen before the client connects. It takes the place of a broker on the same port,
    // so no broker is started in this test.
    SilentListener listener(port);
    StdoutCapture capture;
    const LineLog& out = capture.log();
    StoppingClient client;
    client.create("kel-stalled");
    if (GetParam().tls) {
        ASSERT_EQ(client.setTls(certificates.caFile(), "", "", ""), MOSQ_ERR_SUCCESS);
    }
    // Succeeds although the peer never answers, so the stall is met later, on the loop thread.
    ASSERT_EQ(client.connect("127.0.0.1", port, 60, ""), MOSQ_ERR_SUCCESS);
    client.startThread();
    ASSERT_TRUE(out.waitFor(kLoopEnter, 5s));
    std::this_thread::sleep_for(300ms);
    const std::size_t before = out.lines().size();

    const double seconds = timedExit(client);
    capture.stop();
    EXPECT_LT(seconds, 3.0) << out.text();
    // Writes the measured time into the test report, so it can be followed even while it stays
    // under the limit.
    RecordProperty("stopSeconds", std::to_string(seconds));

    const std::vector<std::string> owner = stopLines(out, before).owner;
    // An assertion and not an expectation, because front(), owner[1] and back() below need these
    // lines to exist.
    ASSERT_GE(owner.size(), 3u) << out.text();
    EXPECT_EQ(owner.front(), "[Mosquitto] exitThread,pHandle=(nil),begin");
    EXPECT_EQ(owner[1], "[Mosquitto] exitThread,pHandle=(nil),disconnect,nRet=0");
    expectWatchdogPasses(owner, 2);
    EXPECT_EQ(owner.back(), "[Mosquitto] exitThread,pHandle=(nil),end");
    expectTheLoopLeftAfterTheStop(out, before);
}

// The broker hangs: the keep-alive runs out, the library reconnects by itself
// inside its loop, the kernel still takes the connection, and its TLS
// handshake never ends. (Where the library's loop returns instead, the loop
// thread's own reconnect is covered above.)
TEST(StalledReconnectTest, AStallAfterTheLibrarysOwnReconnectEndsWithinThreeSeconds)
{
    BrokerConfig config;
    config.tls = true;
    Broker broker(config);
    broker.start();
    StdoutCapture capture;
    const LineLog& out = capture.log();
    StoppingClient client;
    client.create("kel-stalled-reconnect");
    ASSERT_EQ(client.setTls(broker.caFile(), "", "", ""), MOSQ_ERR_SUCCESS);
    mosquitto_tls_insecure_set(client.m_mosq, true);
    client.setUserPassword(config.user, config.password);
    ASSERT_EQ(client.setReconnectDelay(1, 1, false), MOSQ_ERR_SUCCESS);
    // The short keep-alive of 5 s is what lets the frozen broker be noticed within the test's
    // time.
    ASSERT_EQ(client.connect("127.0.0.1", kTlsPort, 5, ""), MOSQ_ERR_SUCCESS);
    client.startThread();
    ASSERT_TRUE(out.waitFor(kTag + "onConnect,rc=0,", 5s)) << out.text();

    broker.freeze();
    // The first CONNECT went out at the start; the second is the library's
    // reconnect once the keep-alive has run out (about 7.5 s).
    ASSERT_TRUE(out.waitForCount("sending CONNECT", 2, 15s)) << out.text();
    std::this_thread::sleep_for(300ms);

    const double seconds = timedExit(client);
    capture.stop();
    broker.thaw();
    EXPECT_LT(seconds, 3.0) << out.text();
    // A return with m_bRun=1 would mean the library gave up its loop before the stop. The test
    // would then have covered the thread's own reconnect and not the one inside the library.
    EXPECT_FALSE(out.waitFor(kLoopReturn + "nRet=\\d+,m_bRun=1,", 0s)) << out.text();
}

INSTANTIATE_TEST_SUITE_P(Peers, StalledConnectionTest,
                         ::testing::Values(StalledCase{"TlsHandshakeUnanswered", true},
                                           StalledCase{"ConnackUnanswered", false}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

double processCpuSeconds()
{
    // User and system time are added up for all threads of the process, so work done on the loop
    // thread counts. The microsecond parts are divided by 1e6 to give seconds.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Holds the loop thread inside its reconnect step, once armed: its "sending
// CONNECT" line waits there while the owner's thread stops the client.
class ReconnectHoldingClient : public StoppingClient {
public:
    void onLog(int level, const char* str) override
    {
        MyKelMosquitto::onLog(level, str);
        // The exchange stands last, so other log lines don't disarm the client, and it lets a
        // single caller through, since a promise can be set only once. The thread check leaves out
        // the owner's own connect(), which can log the same text.
        if (m_bArmed.load() && std::this_thread::get_id() != m_owner &&
            std::string(str).find("sending CONNECT") != std::string::npos &&
            m_bArmed.exchange(false)) {
            // Signalled before the pause, so the test's thread has 300 ms in which to place its
            // stop.
            m_inReconnect.set_value();
            std::this_thread::sleep_for(300ms);
        }
    }
    void arm() { m_bArmed.store(true); }
    // May be called once per client; a second get_future on the same promise throws.
    std::future<void> inReconnect() { return m_inReconnect.get_future(); }

private:
    // Taken when the object is built, so the client has to be created on the thread that later
    // connects and stops it.
    const std::thread::id m_owner = std::this_thread::get_id();
    std::atomic<bool> m_bArmed{false};
    std::promise<void> m_inReconnect;
};

}  // namespace

TEST(KeepaliveZeroTest, TheLoopBlocksAndStillServesTheConnection)
{
    Broker broker;
    broker.start();
    StdoutCapture capture;
    const LineLog& out = capture.log();
    StoppingClient client;
    client.create("kel-keepalive-zero");
    client.addSubscription(0, "idle/topic");
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 0, ""), MOSQ_ERR_SUCCESS);
    client.startThread();
    ASSERT_TRUE(out.waitFor(kSubscribed, 5s)) << out.text();

    const double cpuBefore = processCpuSeconds();
    std::this_thread::sleep_for(2s);
    const double cpu = processCpuSeconds() - cpuBefore;
    // A loop that spun without blocking would use close to 2 s of CPU time in this span; a blocked
    // one uses almost none.
    EXPECT_LT(cpu, 0.2) << "CPU seconds used by an idle client in 2 s";

    runOrThrow({kMosquittoPub, "-h", "127.0.0.1", "-t", "idle/topic", "-m", "woken"});
    EXPECT_TRUE(out.waitFor("^mid=\\d+,topic=idle/topic,qos=0,retain=0,payloadlen=5,payload=woken$", 5s));
    // No return at all: with a keep-alive of 0 the one library loop has to last from the connect
    // through the idle time to the message.
    EXPECT_EQ(out.count(kLoopReturn), 0u) << out.text();
}

// The stop lands while the loop thread reconnects to a broker that has just
// come back: the connection it opens must not outlive exitThread.
TEST(ExitThreadTest, AStopDuringTheReconnectLeavesNoConnectionOpen)
{
    auto refusing = std::make_unique<Broker>(passwordBroker());
    refusing->start();
    StdoutCapture capture;
    const LineLog& out = capture.log();
    ReconnectHoldingClient client;
    prepare(client, "kel-stop-in-reconnect", "wrong", 3);
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    client.startThread();
    // The delay of 3 s is the time left to replace the refusing broker by the accepting one before
    // the next attempt.
    ASSERT_TRUE(out.waitFor(kLoopReturn + "nRet=2,m_bRun=1,nReconnectDelay=3$", 5s)) << out.text();
    refusing.reset();
    Broker accepting;
    accepting.start();
    std::future<void> inReconnect = client.inReconnect();
    // Armed only once the new broker is up, so the pause is spent on a reconnect and not on the
    // refused first connection.
    client.arm();
    ASSERT_EQ(inReconnect.wait_for(10s), std::future_status::ready) << out.text();

    client.exitThread();
    const Clock::time_point deadline = Clock::now() + 3s;
    // Polls because the sockets may need a moment to leave the established state. After 3 s the
    // loop gives up and the check below reports what is left.
    while (tcpSockets(kPlainPort, TcpState::Established) != 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(tcpSockets(kPlainPort, TcpState::Established), 0u) << out.text() << accepting.log().text();
    // A session that came up was ended with a DISCONNECT, so no will goes
    // out. One that never came up (the stop overtook the CONNECT, which on a
    // loaded machine the library may leave unsent) has nothing to end.
    ASSERT_TRUE(accepting.log().waitFor(
        "Received DISCONNECT from kel-stop-in-reconnect$|Client .* disconnected", 2s))
        << accepting.log().text();
    // Asked with a zero timeout, since the wait above has already seen this client's connection
    // end. Only a session that the broker accepted owes a DISCONNECT.
    if (accepting.log().waitFor("New client connected from .* as kel-stop-in-reconnect ", 0s)) {
        EXPECT_TRUE(accepting.log().waitFor("Received DISCONNECT from kel-stop-in-reconnect$", 0s))
            << accepting.log().text();
    }
    capture.stop();
    EXPECT_TRUE(out.waitFor(kRoutineEnd, 0s));
}
