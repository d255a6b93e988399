#include "Broker.h"
#include "DriverRuns.h"
#include <kelmosquitto/MyKelMosquitto.h>
#include "PortBlock.h"
#include "StdoutCapture.h"
#include "StopLines.h"
#include "TcpTable.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace testsupport;

// A link cut by a firewall rule: nothing answers and nothing resets, so the
// client sees the loss only through its keep-alive, and the library's
// reconnect then waits in a TCP connect that the kernel gives up after about
// two minutes.

namespace {


class StoppingClient : public MyKelMosquitto {
public:
    ~StoppingClient() override { exitThread(); }
};

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct CutCase {
    const char* name;
    unsigned int delay;  // the reconnect delay
    bool inConnect;      // stopped in the reconnect's TCP connect; else in the delay before it
    bool destroy;        // stopped by the destructor rather than exitThread
    friend void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }
};

class CutLinkTest : public ::testing::TestWithParam<CutCase> {
protected:
    void SetUp() override
    {
        const std::string reason = PortBlock::unavailableReason();
        if (!reason.empty()) {
            GTEST_SKIP() << reason;
        }
        m_broker.start();
    }

    Broker m_broker;
};

}  // namespace

TEST_P(CutLinkTest, TheLossIsNamedAndTheStopEndsWithinThreeSeconds)
{
    StdoutCapture capture;
    const LineLog& out = capture.log();
    // The destructor's own stop is seen only on the class itself.
    std::unique_ptr<MyKelMosquitto> client;
    if (GetParam().destroy) {
        client = std::make_unique<MyKelMosquitto>();
    } else {
        client = std::make_unique<StoppingClient>();
    }
    client->create("kel-cut-link");
    ASSERT_EQ(client->setReconnectDelay(GetParam().delay, GetParam().delay, false),
              MOSQ_ERR_SUCCESS);
    ASSERT_EQ(client->connect("127.0.0.1", kPlainPort, 5, ""), MOSQ_ERR_SUCCESS);
    client->startThread();
    ASSERT_TRUE(out.waitFor(kTag + "onConnect,rc=0,", 5s)) << out.text();

    PortBlock cut(kPlainPort);
    // The unanswered PINGREQ: the library gives up after 5 to 10 s.
    const auto lost = out.waitFor(kTag + "onDisconnect,rc=19,", 15s);
    ASSERT_TRUE(lost) << out.text();
    EXPECT_EQ(out.texts().at(*lost),
              "[Mosquitto] onDisconnect,rc=19,error=Connection Refused: unknown reason.,"
              "[keep-alive timeout],props=(nil)");
    if (GetParam().inConnect) {
        // After the delay the reconnect's SYN goes out and is never answered.
        const Clock::time_point deadline = Clock::now() + 5s;
        while (tcpSockets(kPlainPort, TcpState::SynSent) == 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_EQ(tcpSockets(kPlainPort, TcpState::SynSent), 1u) << out.text();
    }
    std::this_thread::sleep_for(300ms);
    const std::size_t before = out.lines().size();

    const Clock::time_point start = Clock::now();
    if (GetParam().destroy) {
        client.reset();
    } else {
        client->exitThread();
    }
    const double seconds = secondsSince(start);
    capture.stop();
    RecordProperty("stopSeconds", std::to_string(seconds));
    EXPECT_LT(seconds, 3.0) << out.text();
    // The connect was abandoned, not left to the kernel.
    EXPECT_EQ(tcpSockets(kPlainPort, TcpState::SynSent), 0u);

    const std::vector<std::string> owner = stopLines(out, before).owner;
    if (GetParam().destroy) {
        EXPECT_TRUE(owner.empty()) << out.text();
    } else {
        ASSERT_GE(owner.size(), 3u) << out.text();
        EXPECT_EQ(owner[0], "[Mosquitto] exitThread,pHandle=(nil),begin");
        // The library still holds a socket while it connects.
        EXPECT_EQ(owner[1], GetParam().inConnect
                                ? "[Mosquitto] exitThread,pHandle=(nil),disconnect,nRet=0"
                                : "[Mosquitto] exitThread,pHandle=(nil),disconnect,nRet=4");
        std::size_t i = 2;
        if (!GetParam().inConnect) {
            EXPECT_EQ(owner[i++], "[Mosquitto] exitThread,pHandle=(nil),disconnect fail,nRet=4,"
                                  "The client is not currently connected.");
        }
        expectWatchdogPasses(owner, i);
        EXPECT_EQ(owner.back(), "[Mosquitto] exitThread,pHandle=(nil),end");
    }
    expectTheLoopLeftAfterTheStop(out, before);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, CutLinkTest,
    ::testing::Values(CutCase{"InTheReconnectsTcpConnect", 1, true, false},
                      CutCase{"InTheLibrarysReconnectDelay", 15, false, false},
                      CutCase{"ByTheDestructorInTheTcpConnect", 1, true, true}),
    [](const auto& info) { return std::string(info.param.name); });
