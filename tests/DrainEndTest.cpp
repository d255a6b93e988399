// How a drain ends. A backlog of QoS 1 messages is drained over TLS and the
// drain ends in one of the ways the loops offer; then the same session
// connects again at once, as a program that starts again does. A close that
// the broker has read to the end leaves it nothing to send again: every
// acknowledgement was read before the connection went. Also peers that
// never close: the close gives up in time.

#include "Broker.h"
#include "DriverRuns.h"
#include "SilentListener.h"
#include "Tools.h"
#include <kelmosquitto/DrainingLoop.h>
#include <kelmosquitto/KelMosquitto.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

using namespace testsupport;

namespace {

const std::string kPassword = "482915";
const std::string kTopic = "backlog/topic";
constexpr int kBacklog = 10000;

// Counts the messages, calling m_onMessage with each count and m_onLast at
// the backlog's last one, on the loop's thread. Logs nothing, so that the
// drain costs what a program's does.
class DrainClient : public KelMosquitto {
public:
    void onSubscribe(int, int, const int*, const mosquitto_property*) override
    {
        m_bSubscribed = true;
    }
    void onMessage(const mosquitto_message* message, const mosquitto_property*) override
    {
        const std::string payload(static_cast<const char*>(message->payload),
                                  static_cast<std::size_t>(message->payloadlen));
        if (payload == "marker") {
            m_bMarker = true;
        } else {
            const int count = ++m_nMessages;
            if (m_onMessage) {
                m_onMessage(count);
            }
            if (count == kBacklog && m_onLast) {
                m_onLast();
            }
        }
    }

    std::atomic<bool> m_bSubscribed{false};
    std::atomic<bool> m_bMarker{false};
    std::atomic<int> m_nMessages{0};
    std::function<void()> m_onLast;
    std::function<void(int)> m_onMessage;  // with the count so far
};

bool waitUntil(const std::function<bool()>& done, Clock::duration timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The broker holds the whole backlog for the offline session and sends it
// all at once when the session comes back, as it does for the benchmark.
BrokerConfig backlogBroker()
{
    BrokerConfig config = tlsBroker(kPassword);
    config.extraConfig = "max_queued_messages 0\n";
    return config;
}

int connectTls(KelMosquitto& client, const Broker& broker, const std::string& id)
{
    client.create(id);
    if (client.setTls(broker.caFile(), "", "", "") != MOSQ_ERR_SUCCESS ||
        client.setUserPassword("root", kPassword) != MOSQ_ERR_SUCCESS) {
        return MOSQ_ERR_INVAL;
    }
    return client.connect("127.0.0.1", kTlsPort, 60, "");
}

// The session's subscription, left on the broker by a clean disconnect.
void openSession(const Broker& broker, const std::string& id)
{
    DrainClient client;
    ASSERT_EQ(client.addSubscription(0, kTopic), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(connectTls(client, broker, id), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(mosquitto_loop_start(client.m_mosq), MOSQ_ERR_SUCCESS);
    const bool bSubscribed = waitUntil([&] { return client.m_bSubscribed.load(); }, 10s);
    client.disconnect();
    mosquitto_loop_stop(client.m_mosq, false);
    ASSERT_TRUE(bSubscribed);
}

void publishBacklog()
{
    Process pub(ProcessOptions{{kMosquittoPub, "-h", "127.0.0.1", "-p", std::to_string(kPlainPort),
                                "-t", kTopic, "-q", "1", "-l"},
                               {},
                               StandardInput::Pipe});
    std::string text;
    for (int i = 0; i < kBacklog; ++i) {
        std::string payload = "backlog " + std::to_string(i) + " ";
        payload.resize(64, 'x');
        text += payload + "\n";
    }
    pub.write(text);
    pub.closeInput();
    ASSERT_EQ(pub.exitCode(60s), 0) << pub.err().text();
}

// What the broker sends again when the session comes back: the messages
// before a marker published once the session is connected.
std::optional<int> countSentAgain(const Broker& broker, const std::string& id)
{
    DrainClient client;
    if (connectTls(client, broker, id) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(client.m_mosq) != MOSQ_ERR_SUCCESS) {
        return std::nullopt;
    }
    std::optional<int> count;
    if (waitUntil([&] { return client.m_bConnected.load(); }, 10s)) {
        publishOnPlainPort(kTopic, "marker");
        if (waitUntil([&] { return client.m_bMarker.load(); }, 10s)) {
            count = client.m_nMessages.load();
        }
    }
    client.disconnect();
    mosquitto_loop_stop(client.m_mosq, false);
    return count;
}

enum class End {
    // DrainingLoop, disconnect() in onMessage; run() returns after the close.
    Disconnect,
    // DrainingLoop, stop() in onMessage; then disconnect() and run() again.
    StopDisconnectRun,
    // The same without the second run(): the loop's destructor sends it.
    StopDisconnectDestroy,
    // mosquitto_loop_forever, disconnect() in onMessage.
    LoopForever,
    // mosquitto_loop_start, disconnect() from the test's thread.
    LoopStart,
};

struct EndCase {
    const char* name;
    End end;
    friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
};

// run() on a thread, with a stop if it does not return in time.
int runBounded(DrainingLoop& loop)
{
    auto result = std::async(std::launch::async, [&loop] { return loop.run(); });
    if (result.wait_for(30s) != std::future_status::ready) {
        loop.stop();
        ADD_FAILURE() << "run() did not return";
    }
    return result.get();
}

void drain(const Broker& broker, const std::string& id, End end, DrainClient& client)
{
    ASSERT_EQ(connectTls(client, broker, id), MOSQ_ERR_SUCCESS);
    if (end == End::LoopForever || end == End::LoopStart) {
        if (end == End::LoopForever) {
            client.m_onLast = [&client] { client.disconnect(); };
            auto result = std::async(std::launch::async, [&client] {
                return mosquitto_loop_forever(client.m_mosq, 1000, 1);
            });
            ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
            EXPECT_EQ(result.get(), MOSQ_ERR_SUCCESS);
            return;
        }
        ASSERT_EQ(mosquitto_loop_start(client.m_mosq), MOSQ_ERR_SUCCESS);
        const bool bDrained =
            waitUntil([&] { return client.m_nMessages.load() >= kBacklog; }, 30s);
        EXPECT_EQ(client.disconnect(), MOSQ_ERR_SUCCESS);
        mosquitto_loop_stop(client.m_mosq, false);
        ASSERT_TRUE(bDrained);
        return;
    }
    DrainingLoop loop(client);
    if (end == End::Disconnect) {
        client.m_onLast = [&client] { client.disconnect(); };
        EXPECT_EQ(runBounded(loop), MOSQ_ERR_SUCCESS);
        EXPECT_LT(mosquitto_socket(client.m_mosq), 0);
        return;
    }
    client.m_onLast = [&loop] { loop.stop(); };
    EXPECT_EQ(runBounded(loop), MOSQ_ERR_SUCCESS);
    EXPECT_EQ(client.disconnect(), MOSQ_ERR_SUCCESS);
    if (end == End::StopDisconnectRun) {
        EXPECT_EQ(runBounded(loop), MOSQ_ERR_SUCCESS);
        EXPECT_LT(mosquitto_socket(client.m_mosq), 0);
    }
}

class DrainEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(DrainEndTest, TheBrokerSendsNothingAgainOnceTheDrainHasEnded)
{
    Broker broker(backlogBroker());
    broker.start();
    const std::string id = std::string("kel-drain-end-") + GetParam().name;
    openSession(broker, id);
    publishBacklog();
    {
        DrainClient client;
        drain(broker, id, GetParam().end, client);
        ASSERT_EQ(client.m_nMessages.load(), kBacklog);
    }
    const std::optional<int> again = countSentAgain(broker, id);
    ASSERT_TRUE(again) << "the session did not come back";
    EXPECT_EQ(*again, 0) << "messages sent again";
}

INSTANTIATE_TEST_SUITE_P(
    Ends, DrainEndTest,
    ::testing::Values(EndCase{"Disconnect", End::Disconnect},
                      EndCase{"StopDisconnectRun", End::StopDisconnectRun},
                      EndCase{"StopDisconnectDestroy", End::StopDisconnectDestroy},
                      EndCase{"LoopForever", End::LoopForever},
                      EndCase{"LoopStart", End::LoopStart}),
    [](const auto& info) { return std::string(info.param.name); });

// A disconnect() in the middle of a drain: the DISCONNECT goes out before
// the loop reads on (the library takes a PUBLISH read after it was asked
// for as a protocol error and would close without it), and the broker keeps
// exactly what was not received, for the next session.
TEST(DrainEndMidwayTest, ADisconnectInTheMiddleLeavesTheBrokerExactlyWhatWasNotReceived)
{
    Broker broker(backlogBroker());
    broker.start();
    const std::string id = "kel-drain-end-midway";
    openSession(broker, id);
    publishBacklog();
    int received = 0;
    {
        DrainClient client;
        ASSERT_EQ(connectTls(client, broker, id), MOSQ_ERR_SUCCESS);
        DrainingLoop loop(client);
        client.m_onMessage = [&client](int count) {
            if (count == kBacklog / 3) {
                client.disconnect();
            }
        };
        EXPECT_EQ(runBounded(loop), MOSQ_ERR_SUCCESS);
        received = client.m_nMessages.load();
        EXPECT_LT(mosquitto_socket(client.m_mosq), 0);
    }
    ASSERT_GE(received, kBacklog / 3);
    ASSERT_LT(received, kBacklog);
    const std::optional<int> again = countSentAgain(broker, id);
    ASSERT_TRUE(again) << "the session did not come back";
    EXPECT_EQ(*again, kBacklog - received) << received << " received";
}

// A peer that takes the DISCONNECT and never closes: a broker that stops
// answering once it has accepted the connection, where the close waits its
// timeout and no longer (a DrainingLoop's stop() cuts it short); and a
// listener that never answered the CONNECT, with no session to finish,
// where nothing is waited for. Either loop.
struct SilentCase {
    const char* name;
    bool bConnected;  // a broker that answered, then froze; else a silent listener
    bool bDraining;
    bool bStopDuringClose = false;  // DrainingLoop::stop() 150 ms into the close
    friend void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }
};

class SilentPeerTest : public ::testing::TestWithParam<SilentCase> {};

TEST_P(SilentPeerTest, TheCloseWaitsNoLongerThanItsTimeout)
{
    const SilentCase& c = GetParam();
    std::optional<Broker> broker;
    std::optional<SilentListener> listener;
    if (c.bConnected) {
        broker.emplace();
        broker->start();
    } else {
        listener.emplace(kPlainPort);
    }
    DrainClient client;
    client.create("kel-silent-peer");
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    std::optional<DrainingLoop> loop;
    std::future<int> result;
    if (c.bDraining) {
        loop.emplace(client);
        result = std::async(std::launch::async, [&loop] { return loop->run(); });
    } else {
        ASSERT_EQ(mosquitto_loop_start(client.m_mosq), MOSQ_ERR_SUCCESS);
    }
    if (c.bConnected) {
        ASSERT_TRUE(waitUntil([&] { return client.m_bConnected.load(); }, 5s));
        broker->freeze();
    } else {
        std::this_thread::sleep_for(200ms);  // CONNECT is out, no CONNACK comes
    }
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(client.disconnect(), MOSQ_ERR_SUCCESS);
    if (c.bStopDuringClose) {
        std::this_thread::sleep_for(150ms);
        loop->stop();
    }
    if (c.bDraining) {
        const bool bEnded = result.wait_for(10s) == std::future_status::ready;
        if (!bEnded) {
            loop->stop();
        }
        ASSERT_TRUE(bEnded);
        EXPECT_EQ(result.get(), MOSQ_ERR_SUCCESS);
    } else {
        mosquitto_loop_stop(client.m_mosq, false);
    }
    const double seconds = secondsSince(start);
    if (broker) {
        broker->thaw();
    }
    const double timeout = std::chrono::duration<double>(KelMosquitto::kCloseTimeout).count();
    if (c.bStopDuringClose) {
        // Well before the close's own end.
        EXPECT_LT(seconds, 0.5);
    } else if (c.bConnected) {
        EXPECT_GT(seconds, timeout - 0.1);
        EXPECT_LT(seconds, timeout + 1.0);
    } else {
        EXPECT_LT(seconds, 0.5);
    }
    EXPECT_LT(mosquitto_socket(client.m_mosq), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, SilentPeerTest,
    ::testing::Values(SilentCase{"FrozenBrokerDrainingLoop", true, true},
                      SilentCase{"FrozenBrokerLibrarysLoop", true, false},
                      SilentCase{"UnansweredConnectDrainingLoop", false, true},
                      SilentCase{"UnansweredConnectLibrarysLoop", false, false},
                      SilentCase{"FrozenBrokerDrainingLoopStopped", true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
