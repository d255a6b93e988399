// The stop that the docs show for each network loop, in the states where a
// stop has to reach past the network: a reconnect's TCP connect into a link
// that drops every packet, a TLS listener that never answers, a broker that
// reads nothing while a backlog fills the socket, a cut long enough for the
// keep-alive to end the connection, and the library's reconnect wait.

#include "Broker.h"
#include "LoopedClient.h"
#include "PeerBroker.h"
#include "PortBlock.h"
#include "SilentListener.h"
#include "TcpTable.h"
#include <kelmosquitto/Completion.h>
#include <kelmosquitto/DrainingLoop.h>
#include <kelmosquitto/LibraryLoop.h>
#include <kelmosquitto/MyKelMosquitto.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

using namespace testsupport;

namespace {

enum class Loop { LoopStart, LoopForever, Draining, LoggingClient };
enum class State { SynDrop, SilentTls, NeverReadsBacklog, LongCut, ReconnectWait };

const char* loopName(Loop loop)
{
    switch (loop) {
    case Loop::LoopStart: return "LoopStart";
    case Loop::LoopForever: return "LoopForeverOnAThread";
    case Loop::Draining: return "DrainingLoop";
    case Loop::LoggingClient: return "LoggingClientsDestructor";
    }
    return "";
}

const char* stateName(State state)
{
    switch (state) {
    case State::SynDrop: return "TcpConnectIntoADroppingLink";
    case State::SilentTls: return "SilentTlsListener";
    case State::NeverReadsBacklog: return "BrokerThatNeverReadsWithABacklog";
    case State::LongCut: return "CutUntilTheKeepaliveEnds";
    case State::ReconnectWait: return "ReconnectWaitOfFifteenSeconds";
    }
    return "";
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Records each end of a connection, as the waits below need it.
template <typename Base>
class Recorded : public Base {
public:
    explicit Recorded(LineLog& events) : m_events(events) {}
    void onDisconnect(int rc, const mosquitto_property* props) override
    {
        Base::onDisconnect(rc, props);
        m_events.add("disconnect rc=" + std::to_string(rc));
    }

private:
    LineLog& m_events;
};

// A client and a loop of the given kind, started and stopped as
// docs/library.md shows it; the logging client is stopped by its destructor.
class DocumentedLoop {
public:
    explicit DocumentedLoop(Loop loop) : m_loop(loop)
    {
        if (loop == Loop::LoggingClient) {
            m_pClient = std::make_unique<Recorded<MyKelMosquitto>>(events);
        } else {
            m_pClient = std::make_unique<Recorded<KelMosquitto>>(events);
        }
        m_pClient->create("");
        if (loop == Loop::Draining) {
            m_pDraining = std::make_unique<DrainingLoop>(*m_pClient);
        } else if (loop != Loop::LoggingClient) {
            m_pLibrary = std::make_unique<LibraryLoop>(*m_pClient);
        }
    }
    ~DocumentedLoop() { stop(); }

    KelMosquitto& client() { return *m_pClient; }

    void start()
    {
        m_bRunning = true;
        switch (m_loop) {
        case Loop::LoopStart:
            m_pLibrary->start();
            break;
        case Loop::LoopForever:
            m_thread = std::thread([this] { m_pLibrary->run(); });
            break;
        case Loop::Draining:
            m_thread = std::thread([this] { m_pDraining->run(); });
            break;
        case Loop::LoggingClient:
            static_cast<MyKelMosquitto&>(*m_pClient).startThread();
            break;
        }
    }

    void stop()
    {
        if (!m_bRunning) {
            return;
        }
        m_bRunning = false;
        if (m_loop == Loop::LoggingClient) {
            m_pClient.reset();
            return;
        }
        if (m_pLibrary) {
            m_pLibrary->stop();
        } else {
            m_pClient->disconnect();
        }
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    // Asks again, for a stop that has not seen the first request.
    void disconnectAgain()
    {
        // The logging client's destructor asks again itself.
        if (m_loop != Loop::LoggingClient) {
            mosquitto_disconnect(m_pClient->m_mosq);
        }
    }

    LineLog events;

private:
    Loop m_loop;
    std::unique_ptr<KelMosquitto> m_pClient;
    std::unique_ptr<DrainingLoop> m_pDraining;
    std::unique_ptr<LibraryLoop> m_pLibrary;
    std::thread m_thread;
    bool m_bRunning = false;
};

void waitForSynSent(int port, Clock::duration timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    while (tcpSockets(port, TcpState::SynSent) == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
}

class LoopStopTest : public ::testing::TestWithParam<std::tuple<Loop, State>> {};

}  // namespace

TEST_P(LoopStopTest, TheDocumentedStopReturnsWithinASecond)
{
    const Loop loop = std::get<0>(GetParam());
    const State state = std::get<1>(GetParam());
    if ((state == State::SynDrop || state == State::LongCut) &&
        !PortBlock::unavailableReason().empty()) {
        GTEST_SKIP() << PortBlock::unavailableReason();
    }
    BrokerConfig tlsConfig;
    tlsConfig.plain = false;
    tlsConfig.tls = true;
    Broker certificates(tlsConfig);  // its files only
    Broker broker;
    std::unique_ptr<SilentListener> silent;
    std::unique_ptr<PeerBroker> peer;
    std::unique_ptr<PortBlock> cut;
    DocumentedLoop running(loop);
    KelMosquitto& client = running.client();
    const unsigned int delay = state == State::ReconnectWait ? 15 : 1;
    ASSERT_EQ(client.setReconnectDelay(delay, delay, false), MOSQ_ERR_SUCCESS);
    const LineLog& events = running.events;

    switch (state) {
    case State::SynDrop:
        // Refused at once, it leaves the host with the library, whose
        // reconnect then sends its SYN into the cut.
        EXPECT_NE(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
        cut = std::make_unique<PortBlock>(kPlainPort);
        running.start();
        waitForSynSent(kPlainPort, 5s);
        ASSERT_EQ(tcpSockets(kPlainPort, TcpState::SynSent), 1u) << events.text();
        break;
    case State::SilentTls:
        silent = std::make_unique<SilentListener>(kTlsPort);
        ASSERT_EQ(client.setTls(certificates.caFile(), "", "", ""), MOSQ_ERR_SUCCESS);
        ASSERT_EQ(client.connect("127.0.0.1", kTlsPort, 10, ""), MOSQ_ERR_SUCCESS);
        running.start();
        std::this_thread::sleep_for(300ms);
        break;
    case State::NeverReadsBacklog: {
        peer = std::make_unique<PeerBroker>(kPlainPort, PeerBroker::Behaviour::NeverReads);
        ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 10, ""), MOSQ_ERR_SUCCESS);
        running.start();
        ASSERT_TRUE(client.waitConnected(5s).succeeded()) << events.text();
        // More than the socket buffers of both sides take: the DISCONNECT
        // waits behind the rest.
        const std::string payload(64 * 1024, 'b');
        for (int n = 0; n < 200; ++n) {
            ASSERT_EQ(client.publish("backlog", payload, 0), MOSQ_ERR_SUCCESS) << n;
        }
        std::this_thread::sleep_for(500ms);
        break;
    }
    case State::LongCut:
        broker.start();
        ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 5, ""), MOSQ_ERR_SUCCESS);
        running.start();
        ASSERT_TRUE(client.waitConnected(5s).succeeded()) << events.text();
        cut = std::make_unique<PortBlock>(kPlainPort);
        ASSERT_TRUE(events.waitFor("^disconnect rc=19$", 15s)) << events.text();
        waitForSynSent(kPlainPort, 5s);
        ASSERT_EQ(tcpSockets(kPlainPort, TcpState::SynSent), 1u) << events.text();
        break;
    case State::ReconnectWait:
        broker.start();
        ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
        running.start();
        ASSERT_TRUE(client.waitConnected(5s).succeeded()) << events.text();
        broker.kill();
        ASSERT_TRUE(events.waitFor("^disconnect rc=", 5s)) << events.text();
        std::this_thread::sleep_for(300ms);
        break;
    }

    const Clock::time_point start = Clock::now();
    std::future<void> stopped = std::async(std::launch::async, [&running] { running.stop(); });
    const bool bInTime = stopped.wait_for(8s) == std::future_status::ready;
    const double seconds = secondsSince(start);
    if (!bInTime) {
        // Frees the loop so that the test ends: the network comes back and
        // the disconnect is asked for again until the loop sees it.
        cut.reset();
        silent.reset();
        peer.reset();
        while (stopped.wait_for(100ms) != std::future_status::ready) {
            running.disconnectAgain();
        }
    }
    stopped.get();
    std::printf("figures: %s %s: stop %s after %.3f s\n", loopName(loop), stateName(state),
                bInTime ? "returned" : "had not returned", seconds);
    RecordProperty("stopSeconds", std::to_string(seconds));
    EXPECT_TRUE(bInTime) << "the stop had not returned after 8 s";
    EXPECT_LT(seconds, 1.0) << events.text();
    // Nothing is left connecting in the kernel's hands.
    EXPECT_EQ(tcpSockets(kPlainPort, TcpState::SynSent), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    States, LoopStopTest,
    ::testing::Combine(::testing::Values(Loop::LoopStart, Loop::LoopForever, Loop::Draining,
                                         Loop::LoggingClient),
                       ::testing::Values(State::SynDrop, State::SilentTls,
                                         State::NeverReadsBacklog, State::LongCut,
                                         State::ReconnectWait)),
    [](const auto& info) {
        return std::string(loopName(std::get<0>(info.param))) + "_" +
               stateName(std::get<1>(info.param));
    });

namespace {

class DisconnectBoundTest : public ::testing::TestWithParam<LoopKind> {};

}  // namespace

// A broker that reads nothing while a backlog fills the socket: the
// DISCONNECT cannot be written, and the disconnect gives up at its bound
// under every loop, the library's bare one too, and says so.
TEST_P(DisconnectBoundTest, ADisconnectBehindAFullSocketGivesUpAtItsBound)
{
    PeerBroker peer(kPlainPort, PeerBroker::Behaviour::NeverReads);
    LoopedClient looped(GetParam());
    KelMosquitto& client = looped.client();
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    looped.start();
    ASSERT_TRUE(client.waitConnected(5s).succeeded());
    const std::string payload(64 * 1024, 'b');
    for (int n = 0; n < 200; ++n) {
        ASSERT_EQ(client.publish("backlog", payload, 0), MOSQ_ERR_SUCCESS) << n;
    }
    std::this_thread::sleep_for(500ms);
    Completion disconnected;
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(client.disconnectWithOutcome(disconnected.callback()), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(disconnected.wait(10s), Completion::Wait::Done);
    const double seconds = secondsSince(start);
    const Outcome outcome = disconnected.outcome();
    std::printf("figures: %s disconnect behind a full socket: %.3f s, \"%s\"\n",
                loopName(GetParam()), seconds, outcome.reason.c_str());
    EXPECT_LT(seconds, 1.0);
    EXPECT_EQ(outcome.status, Outcome::Status::Failed);
    EXPECT_EQ(outcome.cause, Outcome::Cause::TimedOut);
    EXPECT_EQ(outcome.code, MOSQ_ERR_TIMEOUT);
    EXPECT_FALSE(client.m_bConnected.load());
}

INSTANTIATE_TEST_SUITE_P(Loops, DisconnectBoundTest,
                         ::testing::Values(LoopKind::Library, LoopKind::Thread, LoopKind::Draining),
                         [](const auto& info) { return std::string(testsupport::loopName(info.param)); });
