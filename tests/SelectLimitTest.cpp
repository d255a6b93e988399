// A socket past FD_SETSIZE: the library's own loop cannot wait on it and
// ends without a word; the client is told so, under the wrapper with
// mosquitto_loop_start and in the logging client, while a DrainingLoop
// serves the same socket.

#include "Broker.h"
#include "RecordingClient.h"
#include "StdoutCapture.h"
#include <kelmosquitto/DrainingLoop.h>
#include <kelmosquitto/MyKelMosquitto.h>
#include <kelmosquitto/SelectLimit.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

// Takes one scenario through three loops. Low descriptors are used up first, then the broker
// starts and the client connects, so that its socket is numbered too high for select, and only
// then does the chosen loop start. The result is read twice, from waitConnected and from the
// connect callback. A refused loop must give Failed on both and one line, built from these two
// patterns with the loop's name between them; DrainingLoop must succeed on both without that line.
const std::string kLinePattern =
    "KelMosquitto: the socket's descriptor [0-9]+ is at or above FD_SETSIZE \\(1024\\), which ";
const std::string kLoopToUse = " cannot wait on \\(it uses select\\): run this client under a "
                               "DrainingLoop or a LoopGroup";

// Holds the descriptors below FD_SETSIZE, so that the next sockets come above it.
class LowDescriptorsTaken {
public:
    LowDescriptorsTaken()
    {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        // Descriptors run up to the soft limit minus one, so a limit of 1024 ends at 1023 and none
        // could reach FD_SETSIZE. 2048 leaves room for this class and for the sockets opened after
        // it. With a lower hard limit nothing is raised, and ok() decides.
        if (limit.rlim_cur < 2048 && limit.rlim_max >= 2048) {
            limit.rlim_cur = 2048;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        for (;;) {
            // Gives the lowest free number, so repeated calls fill the gaps upwards; once 1024
            // comes back, everything below it is in use. Close-on-exec keeps the held descriptors
            // out of programs the test starts.
            const int held = fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (held < 0) {
                break;
            }
            m_held.push_back(held);
            if (held >= SelectLimit::kLimit) {
                break;
            }
        }
        close(fd);
    }
    ~LowDescriptorsTaken()
    {
        for (const int fd : m_held) {
            close(fd);
        }
    }
    // The numbers rise, so the last is the highest. The vector is empty if /dev/null could not be
    // opened, and back() must not be called then.
    bool ok() const { return !m_held.empty() && m_held.back() >= SelectLimit::kLimit; }

private:
    std::vector<int> m_held;
};

enum class Loop { LibraryThread, LoggingClient, Draining };

const char* loopName(Loop loop)
{
    switch (loop) {
    case Loop::LibraryThread:
        return "LibraryThread";
    case Loop::LoggingClient:
        return "LoggingClient";
    default:
        return "Draining";
    }
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Loop.
void PrintTo(Loop loop, std::ostream* os)
{
    *os << loopName(loop);
}

class SelectLimitTest : public ::testing::TestWithParam<Loop> {};

}  // namespace

TEST_P(SelectLimitTest, TheLibrarysLoopIsRefusedWithALineAndAnOutcomeAndTheDrainingLoopServes)
{
    LowDescriptorsTaken taken;
    if (!taken.ok()) {
        GTEST_SKIP() << "no descriptor at or above FD_SETSIZE can be had here";
    }
    Broker broker;
    broker.start();
    StdoutCapture capture;
    std::unique_ptr<KelMosquitto> client;
    if (GetParam() == Loop::LoggingClient) {
        client = std::make_unique<MyKelMosquitto>();
    } else {
        client = std::make_unique<RecordingClient>();
    }
    client->create("kel-select-limit");
    ASSERT_NE(client->m_mosq, nullptr);
    std::promise<Outcome> told;
    // The promise takes one value: a second call of the callback would make set_value throw.
    ASSERT_EQ(client->connectWithOutcome("127.0.0.1", kPlainPort, 60, "", nullptr,
                                         [&](const Outcome& outcome) { told.set_value(outcome); }),
              MOSQ_ERR_SUCCESS);
    // Checks the premise: a socket on a low number, or no socket (-1), would leave the refusal
    // untested.
    ASSERT_GE(mosquitto_socket(client->m_mosq), SelectLimit::kLimit);
    EXPECT_FALSE(SelectLimit::fits(client->m_mosq));

    std::unique_ptr<DrainingLoop> draining;
    // Declared after draining so that it is destroyed first: a future from std::async waits in its
    // destructor, so run() has returned before its loop goes.
    std::future<int> drained;
    switch (GetParam()) {
    case Loop::LibraryThread:
        // Success here means only that the thread was created; the refusal shows up later, in the
        // outcome and the log.
        ASSERT_EQ(mosquitto_loop_start(client->m_mosq), MOSQ_ERR_SUCCESS);
        break;
    case Loop::LoggingClient:
        static_cast<MyKelMosquitto&>(*client).startThread();
        break;
    case Loop::Draining:
        draining = std::make_unique<DrainingLoop>(*client);
        drained = std::async(std::launch::async, [&] { return draining->run(); });
        break;
    }
    const Outcome outcome = client->waitConnected(5s);
    auto fromCallback = told.get_future();
    ASSERT_EQ(fromCallback.wait_for(5s), std::future_status::ready);
    const Outcome callbackOutcome = fromCallback.get();
    if (GetParam() == Loop::Draining) {
        EXPECT_EQ(outcome.status, Outcome::Status::Succeeded) << outcome.reason;
        EXPECT_EQ(callbackOutcome.status, Outcome::Status::Succeeded);
        // Ends run(), which the future below waits for.
        client->disconnect();
        ASSERT_EQ(drained.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(drained.get(), MOSQ_ERR_SUCCESS);
        EXPECT_EQ(capture.log().count(kLinePattern), 0u);
        return;
    }
    for (const Outcome& each : {outcome, callbackOutcome}) {
        EXPECT_EQ(each.status, Outcome::Status::Failed);
        EXPECT_EQ(each.code, MOSQ_ERR_INVAL);
        EXPECT_NE(each.reason.find("FD_SETSIZE (1024)"), std::string::npos) << each.reason;
    }
    if (GetParam() == Loop::LibraryThread) {
        auto& recording = static_cast<RecordingClient&>(*client);
        // Counted without waiting, so the line must be recorded before the outcome is told.
        EXPECT_EQ(recording.events.count("^log " + kLinePattern +
                                         "the library's own loop \\(mosquitto_loop_start, "
                                         "mosquitto_loop_forever\\)" + kLoopToUse + "$"),
                  1u)
            << recording.events.text();
        // Forced, since disconnect was not called and an unforced stop could wait forever for the
        // thread.
        mosquitto_loop_stop(client->m_mosq, true);
    } else {
        const LineLog& out = capture.log();
        // Level 8 is MOSQ_LOG_ERR.
        EXPECT_TRUE(out.waitFor("^\\[Mosquitto\\] onLog,level=8,str=" + kLinePattern +
                                    "MyKelMosquitto::startThread \\(mosquitto_loop_forever\\)" +
                                    kLoopToUse + "$",
                                5s))
            << out.text();
        // The 3 here and in onDisconnect's rc is MOSQ_ERR_INVAL, the code both outcomes carry.
        EXPECT_EQ(out.count("^\\[Mosquitto\\] startThread,pHandle=.*,refused nRet=3$"), 1u)
            << out.text();
        EXPECT_EQ(out.count("^\\[Mosquitto\\] onDisconnect,rc=3,"), 1u) << out.text();
        // No loop thread was started.
        EXPECT_EQ(out.count("routine"), 0u) << out.text();
    }
}

// The loop's name ends the test's name, as in /Draining, so names must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Loops, SelectLimitTest,
                         ::testing::Values(Loop::LibraryThread, Loop::LoggingClient, Loop::Draining),
                         [](const auto& info) { return std::string(loopName(info.param)); });
