// The driver's console gone: standard input closed at each of its waits,
// standard output a pipe that nobody reads or a full device. The runs must
// neither crash nor hang, must still do their MQTT work, and must say once
// that their output is lost.
#include "Broker.h"
#include "DriverRuns.h"
#include "Process.h"
#include "Tools.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

const std::string kPassword = "pw-console-3b94";
// Compared with the whole of standard error in most cases, and once placed between ^ and $ as a
// pattern.
const std::string kBrokenPipeLine = "kelmosquitto-driver: cannot write standard output: Broken pipe";

// The order follows the run. Before the input ends, the test sends no key for AtTheRunsWait, one
// for AtTheSecondWait and two for AtThePause.
enum class InputEnd {
    ClosedFromTheStart,  // no descriptor 0 at all
    AtTheRunsWait,       // end of input instead of the key that stops the client
    AtTheSecondWait,     // after that key, instead of the one before the pause
    AtThePause,
};

struct InputCase {
    const char* name;
    InputEnd end;
    // GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw
    // bytes of the struct.
    friend void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }
};

// What descriptor fd of process pid refers to, e.g. "/dev/null" or "socket:[123]".
std::string descriptorTarget(pid_t pid, int fd)
{
    char target[256] = {};
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    // readlink() adds no terminating zero, so its length bounds the string. A descriptor that is
    // not open gives -1 and thus "(none)".
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "(none)";
}

// The driver's standard output as a pipe that the test reads and then
// leaves, as a reader like `head` does.
class LeavingReader {
public:
    LeavingReader()
    {
        // With O_CLOEXEC the driver does not inherit the read end across exec. If it did, the pipe
        // would keep a reader after leave() and the driver's writes would not fail with a broken
        // pipe.
        if (pipe2(m_fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
    }
    ~LeavingReader()
    {
        leave();
        // The test holds this write end for the object's whole life, so read() reports no end of
        // file when the driver exits; the timeout ends the wait instead.
        close(m_fds[1]);
    }
    // The object owns raw descriptors, and a copy would close them a second time.
    LeavingReader(const LeavingReader&) = delete;
    LeavingReader& operator=(const LeavingReader&) = delete;

    int writeEnd() const { return m_fds[1]; }

    // Reads until the output holds text count times; false when it does not
    // in time.
    bool readUntilCount(const std::string& text, std::size_t count, Clock::duration timeout)
    {
        const Clock::time_point deadline = Clock::now() + timeout;
        // The search runs over everything read so far, so text split between two chunks is found,
        // and text read by an earlier call counts too.
        while (occurrences(text) < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - Clock::now());
            pollfd entry{m_fds[0], POLLIN, 0};
            // The remaining time is tested first because poll() takes a negative timeout as no
            // limit. Less than a millisecond left is cut to 0 and counts as expired.
            if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char chunk[4096];
            const ssize_t got = read(m_fds[0], chunk, sizeof chunk);
            if (got <= 0) {
                return false;
            }
            m_strRead.append(chunk, static_cast<std::size_t>(got));
        }
        return true;
    }

    bool readUntil(const std::string& text, Clock::duration timeout)
    {
        return readUntilCount(text, 1, timeout);
    }

    void leave()
    {
        // Closing sets the descriptor to -1, so a test can call this and the destructor can call
        // it again without closing a number that has since been reused.
        if (m_fds[0] >= 0) {
            close(m_fds[0]);
            m_fds[0] = -1;
        }
    }

private:
    std::size_t occurrences(const std::string& text) const
    {
        std::size_t found = 0;
        // Continues behind each match, so matches do not overlap: "aa" occurs once in "aaa". The
        // text must not be empty, or the search would not advance.
        for (std::size_t at = m_strRead.find(text); at != std::string::npos;
             at = m_strRead.find(text, at + text.size())) {
            ++found;
        }
        return found;
    }

    int m_fds[2] = {-1, -1};
    std::string m_strRead;
};

// Only the descriptor's number is passed on, so the reader must still exist when the process
// starts. The tests declare it before the Process for that reason.
ProcessOptions intoReader(ProcessOptions options, const LeavingReader& reader)
{
    options.output = StandardOutput::Descriptor;
    options.outputFd = reader.writeEnd();
    return options;
}

}  // namespace

class InputEndTest : public ::testing::TestWithParam<InputCase> {};

// Takes the run as far as the parameter says, one newline for each wait to be passed, then closes
// the input and expects the remaining waits to end by themselves with exit code 0.
TEST_P(InputEndTest, TheSubscribeRunTakesTheEndOfInputAsTheKeyAndStopsInOrder)
{
    Broker broker(tlsBroker(kPassword));
    broker.start();
    ProcessOptions options = subscribeRun(broker.caFile(), kPassword);
    const InputEnd end = GetParam().end;
    if (end == InputEnd::ClosedFromTheStart) {
        options.input = StandardInput::Closed;
    }
    Process run(std::move(options));
    std::size_t messages = 0;
    if (end != InputEnd::ClosedFromTheStart) {
        ASSERT_TRUE(run.out().waitFor(kSubscribed, 10s)) << run.out().text();
        publishOnPlainPort("test_topic", "before the end of input");
        ASSERT_TRUE(run.out().waitFor(messageLine("before the end of input"), 5s));
        // The case without any input publishes nothing, so its expected count stays 0.
        messages = 1;
        if (end != InputEnd::AtTheRunsWait) {
            run.write("\n");
            ASSERT_TRUE(run.out().waitFor(kStopEnd, 5s)) << run.out().text();
        }
        if (end == InputEnd::AtThePause) {
            run.write("\n");
            ASSERT_TRUE(run.out().waitForText(kPausePrompt, 5s));
        }
        // From here on the end of input has to serve for every key not yet sent: three for
        // AtTheRunsWait, one for AtThePause.
        run.closeInput();
    }
    // No key is needed after the end of input; the stop takes half a second.
    EXPECT_EQ(run.exitCode(10s), 0) << run.out().text() << run.err().text();
    // Exactly once: several waits ending on the same closed input must not stop the client again.
    EXPECT_EQ(run.out().count(kStopEnd), 1u) << run.out().text();
    EXPECT_TRUE(run.out().waitForText(kPausePrompt, 0s)) << run.out().text();
    EXPECT_EQ(run.out().count("^mid="), messages);
    if (end == InputEnd::ClosedFromTheStart) {
        // The stop then meets the connect exchange still in flight, where
        // libmosquitto may drop a DISCONNECT requested from another thread;
        // the broker sees the connection close (see ExitThreadTest for the
        // part of this that is ours).
        return;
    }
    // A DISCONNECT in the broker's log shows an orderly stop, which a connection merely dropped at
    // exit would not leave.
    EXPECT_TRUE(broker.log().waitFor("Received DISCONNECT from vorlix_subscribe_0", 0s))
        << broker.log().text() << run.out().text();
}

INSTANTIATE_TEST_SUITE_P(
    Waits, InputEndTest,
    ::testing::Values(InputCase{"ClosedFromTheStart", InputEnd::ClosedFromTheStart},
                      InputCase{"AtTheRunsWait", InputEnd::AtTheRunsWait},
                      InputCase{"AtTheSecondWait", InputEnd::AtTheSecondWait},
                      InputCase{"AtThePause", InputEnd::AtThePause}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InputEndTest, ThePublishRunWithoutStandardInputPublishesAllAndEnds)
{
    Broker broker;
    broker.start();
    Process foreign(foreignSubscriber());
    // A QoS 0 message is not kept for a later subscriber, so the subscription must be in place
    // before the driver publishes.
    ASSERT_TRUE(broker.log().waitFor("\ttest_topic \\(QoS 0\\)$", 5s));
    Process run(driverRun({"publish"}, StandardInput::Closed));
    ASSERT_TRUE(run.out().waitFor(kTag + "onConnect,rc=0,", 5s)) << run.out().text();
    // The broker connection must not take the free descriptor 0, where the
    // key waits would read it.
    EXPECT_EQ(descriptorTarget(run.pid(), 0), "/dev/null");
    EXPECT_EQ(run.exitCode(140s), 0) << run.out().text() << run.err().text();
    ASSERT_TRUE(foreign.out().waitFor("^test_topic test message 100$", 5s));
    // Compares the whole list, so a lost, repeated or reordered message fails as well.
    EXPECT_EQ(foreign.out().texts(), publishRunMessages());
    EXPECT_EQ(run.out().count("^publish ret=0$"), 100u);
    EXPECT_TRUE(run.out().waitForText(kPausePrompt, 0s)) << run.out().text();
    std::printf("figures: publish run without standard input: sent=100 received=%zu\n",
                foreign.out().texts().size());
}

TEST(ClosedOutputTest, ThePublishRunStillPublishesAllAndEnds)
{
    Broker broker;
    broker.start();
    Process foreign(foreignSubscriber());
    ASSERT_TRUE(broker.log().waitFor("\ttest_topic \\(QoS 0\\)$", 5s));
    ProcessOptions options = driverRun({"publish"});
    options.output = StandardOutput::ClosedPipe;
    Process run(std::move(options));
    // The driver's own output cannot be read here, so progress is followed through the other
    // subscriber and the broker's log.
    ASSERT_TRUE(foreign.out().waitFor("^test_topic test message 100$", 140s))
        << foreign.out().text() << run.err().text();
    ASSERT_TRUE(broker.log().waitFor("Received DISCONNECT from vorlix_publish_0", 10s));
    // Losing the output must not make the driver skip its wait for a key.
    EXPECT_FALSE(run.waitExit(300ms)) << "the driver did not wait for its key";
    run.write("\n");
    run.closeInput();
    // The exit code is 1 although all messages were published, because the output was lost. The
    // exact comparison below also fails if the loss is reported twice.
    EXPECT_EQ(run.exitCode(10s), 1) << run.err().text();
    EXPECT_EQ(run.err().texts(), (std::vector<std::string>{kBrokenPipeLine}));
    EXPECT_EQ(foreign.out().texts(), publishRunMessages());
    std::printf("figures: publish run into a closed pipe: sent=100 received=%zu\n",
                foreign.out().texts().size());
}

TEST(ClosedOutputTest, TheSubscribeRunStillReceivesAndStopsInOrder)
{
    Broker broker(tlsBroker(kPassword));
    broker.start();
    ProcessOptions options = subscribeRun(broker.caFile(), kPassword);
    options.output = StandardOutput::ClosedPipe;
    Process run(std::move(options));
    ASSERT_TRUE(broker.log().waitFor("Sending SUBACK to vorlix_subscribe_0", 10s))
        << broker.log().text() << run.err().text();
    publishOnPlainPort("test_topic", "into the void");
    // "into the void" has 13 characters, which is the size the log line must show.
    EXPECT_TRUE(broker.log().waitFor(
        "Sending PUBLISH to vorlix_subscribe_0 \\(d0, q0, r0, m0, 'test_topic', \\.\\.\\. \\(13 bytes\\)\\)",
        5s))
        << broker.log().text();
    run.write("\n");
    EXPECT_TRUE(broker.log().waitFor("Received DISCONNECT from vorlix_subscribe_0", 5s))
        << broker.log().text();
    EXPECT_FALSE(run.waitExit(300ms)) << "the driver did not wait for its second key";
    // No second newline is sent: the end of input answers the second wait and the pause.
    run.closeInput();
    EXPECT_EQ(run.exitCode(10s), 1) << run.err().text();
    EXPECT_EQ(run.err().texts(), (std::vector<std::string>{kBrokenPipeLine}));
}

TEST(FullOutputTest, TheSubscribeRunAcknowledgesEveryMessageSaysSoOnceAndFails)
{
    Broker broker(tlsBroker(kPassword));
    broker.start();
    ProcessOptions options = subscribeRun(broker.caFile(), kPassword);
    // Every write to /dev/full fails with ENOSPC, the "No space left on device" expected at the
    // end.
    options.output = StandardOutput::DevFull;
    Process run(std::move(options));
    // Said at the first line already, while the run goes on.
    ASSERT_TRUE(run.err().waitFor("^kelmosquitto-driver: cannot write standard output: ", 5s));
    ASSERT_TRUE(broker.log().waitForCount("Sending SUBACK to vorlix_subscribe_0", 1, 10s))
        << broker.log().text();
    constexpr int kMessages = 200;
    runOrThrow({kMosquittoPub, "-h", "127.0.0.1", "-p", std::to_string(kPlainPort), "-t",
                "test_topic", "-q", "1", "--repeat", std::to_string(kMessages), "-m", "lost?"});
    // With the output lost, the PUBACKs in the broker's log are the evidence that all 200 messages
    // were received and handled.
    EXPECT_TRUE(broker.log().waitForCount("Received PUBACK from vorlix_subscribe_0",
                                          kMessages, 10s))
        << broker.log().text();
    run.write("\n");
    EXPECT_TRUE(broker.log().waitFor("Received DISCONNECT from vorlix_subscribe_0", 5s));
    // The first newline stopped the client, this one passes the wait before the pause, and closing
    // the input ends the pause.
    run.write("\n");
    run.closeInput();
    EXPECT_EQ(run.exitCode(10s), 1) << run.err().text();
    EXPECT_EQ(run.err().texts(),
              (std::vector<std::string>{
                  "kelmosquitto-driver: cannot write standard output: No space left on device"}));
}

TEST(FullOutputTest, AnIdleRunFailsToo)
{
    // Input from /dev/null is at its end from the start, so no wait holds the run up. No broker is
    // started either; the expected failure comes from the output alone.
    ProcessOptions options = driverRun({"publisher"}, StandardInput::DevNull);
    options.output = StandardOutput::DevFull;
    Process run(std::move(options));
    EXPECT_EQ(run.exitCode(10s), 1) << run.err().text();
    EXPECT_EQ(run.err().count("^kelmosquitto-driver: cannot write standard output: No space left "
                              "on device$"),
              1u)
        << run.err().text();
}

TEST(LeavingReaderTest, AReaderThatLeavesMidRunIsSaidWhenItHappens)
{
    Broker broker(tlsBroker(kPassword));
    broker.start();
    LeavingReader reader;
    Process run(intoReader(subscribeRun(broker.caFile(), kPassword), reader));
    // Both subscribes answered: the stop below then meets a quiet connection.
    ASSERT_TRUE(reader.readUntilCount("[Mosquitto] onSubscribe,", 2, 10s)) << run.err().text();
    // This closes the pipe's only read end, so the driver's next write fails with a broken pipe.
    reader.leave();
    // The next line is the client's, on its loop thread.
    publishOnPlainPort("test_topic", "after the reader left");
    EXPECT_TRUE(run.err().waitFor("^" + kBrokenPipeLine + "$", 5s)) << run.err().text();
    // The report must come while the client is still running, not as the cause of its exit.
    EXPECT_FALSE(run.waitExit(0s)) << "the run ended instead of going on";
    run.write("\n");
    EXPECT_TRUE(broker.log().waitFor("Received DISCONNECT from vorlix_subscribe_0", 5s));
    run.closeInput();
    EXPECT_EQ(run.exitCode(10s), 1) << run.err().text();
    EXPECT_EQ(run.err().texts(), (std::vector<std::string>{kBrokenPipeLine}));
}

TEST(LeavingReaderTest, APausePromptThatCannotBeWrittenFailsTheDriver)
{
    LeavingReader reader;
    Process run(intoReader(driverRun({}), reader));
    ASSERT_TRUE(reader.readUntil("mosquitto version=", 5s));
    // Both the version line and the usage must be out before the reader leaves, so that the pause
    // prompt is what meets the broken pipe.
    ASSERT_TRUE(run.err().waitFor("^usage: ", 5s));
    reader.leave();
    run.write("\n");
    run.closeInput();
    EXPECT_EQ(run.exitCode(10s), 1) << run.err().text();
    // Counts the matching line instead of comparing all of standard error, which also holds the
    // usage text here.
    EXPECT_EQ(run.err().count("^kelmosquitto-driver: cannot write standard output"), 1u)
        << run.err().text();
}
