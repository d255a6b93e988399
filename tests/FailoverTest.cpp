// The draining loop reaching brokers in bounded time: stops that never wait
// for the network, a cut that heals, failover over a list of real brokers,
// brokers that accept and then close, and the fall back to MQTT 3.1.1.

#include "Broker.h"
#include "ClosingBroker.h"
#include "LoopOnThread.h"
#include <kelmosquitto/BrokerList.h>
#include <kelmosquitto/Completion.h>
#include <kelmosquitto/DrainingLoop.h>
#include "PortBlock.h"
#include "Process.h"
#include "RecordingClient.h"
#include "SilentListener.h"
#include "TcpTable.h"
#include "Tools.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace testsupport;

namespace {

constexpr int kSecondPort = 1885;
constexpr int kClosingPort = 1886;
constexpr int kSecondClosingPort = 1887;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string brokerName(const BrokerAddress& broker)
{
    return broker.host + ":" + std::to_string(broker.port);
}

// Records, at each CONNACK, which broker of the loop's list answered.
class ListClient : public RecordingClient {
public:
    void onConnect(int rc, int flags, const mosquitto_property* props) override
    {
        RecordingClient::onConnect(rc, flags, props);
        if (m_pLoop != nullptr) {
            events.add("answered " + brokerName(m_pLoop->broker()) +
                       " session=" + std::to_string(flags & 1));
        }
    }
    DrainingLoop* m_pLoop = nullptr;
};

// A program's client and its loop, as a destructor of the program's meets them.
struct Program {
    ListClient client;
    std::unique_ptr<LoopOnThread> pLoop;
    Program() { client.create(""); }
    void startLoop()
    {
        pLoop = std::make_unique<LoopOnThread>(client);
        client.m_pLoop = &pLoop->loop();
        pLoop->start();
    }
};

void waitForSynSent(int port)
{
    const Clock::time_point deadline = Clock::now() + 5s;
    while (tcpSockets(port, TcpState::SynSent) == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
}

enum class StopState { Connected, Cut, ReconnectWait, TcpConnectInACut, SilentTls, SilentConnack };
enum class StopKind { Stop, Disconnect, Destructor };

const char* stateName(StopState state)
{
    switch (state) {
    case StopState::Connected: return "Connected";
    case StopState::Cut: return "Cut";
    case StopState::ReconnectWait: return "ReconnectWait";
    case StopState::TcpConnectInACut: return "TcpConnectInACut";
    case StopState::SilentTls: return "SilentTlsListener";
    case StopState::SilentConnack: return "SilentConnack";
    }
    return "";
}

const char* kindName(StopKind kind)
{
    switch (kind) {
    case StopKind::Stop: return "Stop";
    case StopKind::Disconnect: return "Disconnect";
    case StopKind::Destructor: return "Destructor";
    }
    return "";
}

using StopCase = std::tuple<StopState, StopKind>;

class DrainingLoopStopTest : public ::testing::TestWithParam<StopCase> {};

}  // namespace

// Each stop returns within a second whatever the connection is doing, and
// a disconnect also ends an attempt that has no CONNACK yet.
TEST_P(DrainingLoopStopTest, ReturnsWithinOneSecond)
{
    const StopState state = std::get<0>(GetParam());
    const StopKind kind = std::get<1>(GetParam());
    const bool bCuts = state == StopState::Cut || state == StopState::TcpConnectInACut;
    if (bCuts && !PortBlock::unavailableReason().empty()) {
        GTEST_SKIP() << PortBlock::unavailableReason();
    }
    BrokerConfig tlsConfig;
    tlsConfig.plain = false;
    tlsConfig.tls = true;
    // Its certificates only: the listener on its port stays silent.
    Broker certificates(tlsConfig);
    Broker broker;
    std::unique_ptr<SilentListener> silent;
    std::unique_ptr<PortBlock> cut;
    auto program = std::make_unique<Program>();
    ListClient& client = program->client;
    const LineLog& events = client.events;
    ASSERT_EQ(client.setReconnectDelay(state == StopState::ReconnectWait ? 15 : 1, 15, false),
              MOSQ_ERR_SUCCESS);

    switch (state) {
    case StopState::Connected:
    case StopState::Cut:
    case StopState::ReconnectWait:
        broker.start();
        ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
        program->startLoop();
        ASSERT_TRUE(events.waitFor("^connect rc=0$", 5s)) << events.text();
        if (state == StopState::Cut) {
            cut = std::make_unique<PortBlock>(kPlainPort);
        } else if (state == StopState::ReconnectWait) {
            broker.kill();
            ASSERT_TRUE(events.waitFor("^disconnect rc=", 5s)) << events.text();
        }
        break;
    case StopState::TcpConnectInACut:
        // Refused at once, it leaves the host with the library; the loop's
        // reconnect then sends its SYN into the cut.
        EXPECT_NE(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
        cut = std::make_unique<PortBlock>(kPlainPort);
        program->startLoop();
        waitForSynSent(kPlainPort);
        ASSERT_EQ(tcpSockets(kPlainPort, TcpState::SynSent), 1u) << events.text();
        break;
    case StopState::SilentTls:
        silent = std::make_unique<SilentListener>(kTlsPort);
        ASSERT_EQ(client.setTls(certificates.caFile(), "", "", ""), MOSQ_ERR_SUCCESS);
        ASSERT_EQ(client.connect("127.0.0.1", kTlsPort, 60, ""), MOSQ_ERR_SUCCESS);
        program->startLoop();
        break;
    case StopState::SilentConnack:
        silent = std::make_unique<SilentListener>(kPlainPort);
        ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
        program->startLoop();
        break;
    }
    std::this_thread::sleep_for(300ms);
    const std::size_t before = events.lines().size();

    const Clock::time_point start = Clock::now();
    std::optional<int> result;
    if (kind == StopKind::Destructor) {
        program.reset();
    } else {
        if (kind == StopKind::Stop) {
            program->pLoop->loop().stop();
        } else {
            client.disconnect();
        }
        result = program->pLoop->result(5s);
    }
    const double seconds = secondsSince(start);
    RecordProperty("stopSeconds", std::to_string(seconds));
    // A disconnect on a cut link waits for the broker's close, which never
    // comes, for the orderly close's bound, which stays under the second.
    EXPECT_LT(seconds, 1.0) << events.text();
    if (kind == StopKind::Destructor) {
        return;
    }
    ASSERT_TRUE(result) << events.text();
    EXPECT_EQ(*result, MOSQ_ERR_SUCCESS);
    const bool bAttempt = state == StopState::TcpConnectInACut || state == StopState::SilentTls ||
                          state == StopState::SilentConnack;
    if (kind == StopKind::Disconnect && bAttempt) {
        EXPECT_TRUE(events.waitFor("^disconnect rc=0 ", 0s, before)) << events.text();
        // The attempt is given up, not left to the kernel.
        EXPECT_EQ(tcpSockets(kPlainPort, TcpState::SynSent), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    States, DrainingLoopStopTest,
    ::testing::Combine(::testing::Values(StopState::Connected, StopState::Cut,
                                         StopState::ReconnectWait, StopState::TcpConnectInACut,
                                         StopState::SilentTls, StopState::SilentConnack),
                       ::testing::Values(StopKind::Stop, StopKind::Disconnect,
                                         StopKind::Destructor)),
    [](const auto& info) {
        return std::string(stateName(std::get<0>(info.param))) + "_" +
               kindName(std::get<1>(info.param));
    });

// While the link is cut every attempt ends at the connect timeout with a
// code of its own; once it heals the client is back within the reconnect
// delay plus one connect timeout, and the new connection is not closed
// for the keep-alive of the attempts before it.
TEST(DrainingLoopHealTest, BackWithinTheDelayAndOneConnectTimeoutAfterACutOfFortySeconds)
{
    if (!PortBlock::unavailableReason().empty()) {
        GTEST_SKIP() << PortBlock::unavailableReason();
    }
    Broker broker;
    broker.start();
    ListClient client;
    client.create("kel-heal");
    ASSERT_EQ(client.setReconnectDelay(1, 1, false), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 5, ""), MOSQ_ERR_SUCCESS);
    LoopOnThread loop(client);
    client.m_pLoop = &loop.loop();
    constexpr auto kTimeout = 4s;
    loop.loop().setConnectTimeout(kTimeout);
    loop.start();
    const LineLog& events = client.events;
    ASSERT_TRUE(events.waitFor("^connect rc=0$", 5s)) << events.text();

    Clock::time_point healed;
    {
        const Clock::time_point cutAt = Clock::now();
        PortBlock cut(kPlainPort);
        ASSERT_TRUE(events.waitFor("^disconnect rc=19 ", 15s)) << events.text();
        std::this_thread::sleep_until(cutAt + 40s);
        healed = Clock::now();
    }
    const std::size_t fromHeal = events.lines().size();
    const auto back = events.waitFor("^connect rc=0$", 15s, fromHeal);
    ASSERT_TRUE(back) << events.text();
    const double seconds =
        std::chrono::duration<double>(events.lines().at(*back).time - healed).count();
    RecordProperty("backSeconds", std::to_string(seconds));
    EXPECT_LT(seconds, 1.0 + 4.0 + 0.5) << events.text();
    EXPECT_GE(events.count("^disconnect rc=27 "), 3u) << events.text();
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(events.waitFor("^disconnect rc=", 0s, *back)) << events.text();
}

namespace {

struct FailoverCase {
    const char* name;
    BrokerList::Order order;
    friend void PrintTo(const FailoverCase& c, std::ostream* os) { *os << c.name; }
};

class FailoverTest : public ::testing::TestWithParam<FailoverCase> {
protected:
    FailoverTest() : m_second(secondConfig()) {}
    void SetUp() override
    {
        m_first.start();
        m_second.start();
    }
    static BrokerConfig secondConfig()
    {
        BrokerConfig config;
        config.plainPort = kSecondPort;
        return config;
    }
    BrokerList twoBrokers() const
    {
        BrokerList list(GetParam().order);
        EXPECT_EQ(list.add("127.0.0.1", kPlainPort), MOSQ_ERR_SUCCESS);
        EXPECT_EQ(list.add("127.0.0.1", kSecondPort), MOSQ_ERR_SUCCESS);
        return list;
    }
    Broker& brokerOn(int port) { return port == kPlainPort ? m_first : m_second; }

    Broker m_first;
    Broker m_second;
};

// mosquitto_sub on a port, printing topic and payload of QoS 1 messages.
std::unique_ptr<Process> subscriber(int port, const std::string& topic)
{
    ProcessOptions options;
    options.argv = {kMosquittoSub, "-h", "127.0.0.1", "-p", std::to_string(port), "-t", topic,
                    "-q", "1", "-v", "-i", "kel-watch-" + std::to_string(port)};
    return std::make_unique<Process>(options);
}

}  // namespace

// The broker the client is on is killed: within a second the client is on
// the other one, its registry re-issued there, and every QoS 1 message
// published to the handle during the change reaches the new broker.
TEST_P(FailoverTest, KillTheBrokerInUseAndTheClientIsOnTheOtherWithinOneSecond)
{
    auto watchFirst = subscriber(kPlainPort, "out/#");
    auto watchSecond = subscriber(kSecondPort, "out/#");
    ListClient client;
    client.create("kel-failover");
    ASSERT_EQ(client.setReconnectDelay(1, 1, false), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(client.addSubscription(0, "in/#"), MOSQ_ERR_SUCCESS);
    LoopOnThread loop(client);
    client.m_pLoop = &loop.loop();
    loop.loop().setBrokers(twoBrokers());
    loop.start();
    const LineLog& events = client.events;
    const auto first = events.waitFor("^answered ", 5s);
    ASSERT_TRUE(first) << events.text();
    const int nFirstPort = loop.loop().broker().port;
    if (GetParam().order == BrokerList::Order::PrimaryFirst) {
        EXPECT_EQ(nFirstPort, kPlainPort);
    }
    const int nOtherPort = nFirstPort == kPlainPort ? kSecondPort : kPlainPort;
    // Held for more than a second: a loss, not a failed attempt.
    std::this_thread::sleep_for(1500ms);

    const Clock::time_point killed = Clock::now();
    brokerOn(nFirstPort).kill();
    constexpr int kMessages = 200;
    for (int i = 0; i < kMessages; ++i) {
        const int rc = client.publish("out/change", "m" + std::to_string(i), 1);
        EXPECT_TRUE(rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN) << rc;
    }
    const auto moved =
        events.waitFor("^answered 127.0.0.1:" + std::to_string(nOtherPort) + " ", 5s, *first + 1);
    ASSERT_TRUE(moved) << events.text();
    const double seconds =
        std::chrono::duration<double>(events.lines().at(*moved).time - killed).count();
    RecordProperty("failoverSeconds", std::to_string(seconds));
    EXPECT_LT(seconds, 1.0) << events.text() << brokerOn(nOtherPort).log().text();
    EXPECT_EQ(loop.loop().broker().port, nOtherPort);
    // The new broker has no session for the fixed client id, and says so.
    EXPECT_EQ(events.texts().at(*moved), "answered 127.0.0.1:" + std::to_string(nOtherPort) +
                                             " session=0");
    EXPECT_TRUE(events.waitFor("^log DrainingLoop: the broker 127.0.0.1:" +
                                   std::to_string(nOtherPort) + " kept no session",
                               1s))
        << events.text();

    // Re-issued on the new broker: a message published there arrives.
    ASSERT_TRUE(events.waitForCount("^subscribe mid=", 2, 5s)) << events.text();
    runOrThrow({kMosquittoPub, "-h", "127.0.0.1", "-p", std::to_string(nOtherPort), "-t",
                "in/after", "-m", "again", "-q", "1"});
    EXPECT_TRUE(events.waitFor("^message topic=in/after payload=again$", 5s)) << events.text();

    // At least once: every message of the change, duplicates allowed.
    Process& watch = nOtherPort == kPlainPort ? *watchFirst : *watchSecond;
    std::set<std::string> distinct;
    const Clock::time_point deadline = Clock::now() + 10s;
    while (distinct.size() < static_cast<std::size_t>(kMessages) && Clock::now() < deadline) {
        watch.out().waitForCount("^out/change ", watch.out().texts().size() + 1, 100ms);
        distinct.clear();
        for (const std::string& line : watch.out().texts()) {
            distinct.insert(line);
        }
    }
    RecordProperty("duplicates", std::to_string(watch.out().texts().size() - distinct.size()));
    std::string missing;
    for (int i = 0; i < kMessages; ++i) {
        if (distinct.count("out/change m" + std::to_string(i)) == 0) {
            missing += " m" + std::to_string(i);
        }
    }
    const Process& old = nOtherPort == kPlainPort ? *watchSecond : *watchFirst;
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kMessages))
        << "missing:" << missing << "\non the killed broker:\n" << old.out().text();
}

// What a program following docs/library.md does: QoS 0 messages, whose
// onPublish the library calls while it writes, holding its own locks, and
// broker() asked in onConnect, under the library's callback lock, while the
// loop starts the attempt to the next broker. No lock of the wrapper's is
// held across a library call there, so ThreadSanitizer sees no inversion.
TEST_P(FailoverTest, BrokerAskedInOnConnectAcrossAFailoverTakesNoLockInTheWrongOrder)
{
    ListClient client;
    client.create("");
    ASSERT_EQ(client.setReconnectDelay(1, 1, false), MOSQ_ERR_SUCCESS);
    LoopOnThread loop(client);
    client.m_pLoop = &loop.loop();
    loop.loop().setBrokers(twoBrokers());
    loop.start();
    const LineLog& events = client.events;
    const auto first = events.waitFor("^answered ", 5s);
    ASSERT_TRUE(first) << events.text();
    const int nFirstPort = loop.loop().broker().port;
    const int nOtherPort = nFirstPort == kPlainPort ? kSecondPort : kPlainPort;
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(client.publish("out/zero", "m", 0), MOSQ_ERR_SUCCESS);
    }
    std::this_thread::sleep_for(1500ms);
    brokerOn(nFirstPort).kill();
    ASSERT_TRUE(events.waitFor("^answered 127.0.0.1:" + std::to_string(nOtherPort) + " ", 5s,
                               *first + 1))
        << events.text();
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(client.publish("out/zero", "m", 0), MOSQ_ERR_SUCCESS);
    }
    Completion disconnected;
    ASSERT_EQ(client.disconnectWithOutcome(disconnected.callback()), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(disconnected.wait(5s), Completion::Wait::Done);
    EXPECT_TRUE(disconnected.outcome().succeeded()) << disconnected.outcome().reason;
}

INSTANTIATE_TEST_SUITE_P(
    Orders, FailoverTest,
    ::testing::Values(FailoverCase{"PrimaryFirst", BrokerList::Order::PrimaryFirst},
                      FailoverCase{"RoundRobin", BrokerList::Order::RoundRobin}),
    [](const auto& info) { return std::string(info.param.name); });

// The orders spread clients as they say: all on the first broker, or over
// both from a random start.
TEST_P(FailoverTest, ManyClientsGoWhereTheOrderSends)
{
    constexpr int kClients = 16;
    std::vector<std::unique_ptr<ListClient>> clients;
    std::vector<std::unique_ptr<LoopOnThread>> loops;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<ListClient>());
        clients.back()->create("");
        loops.push_back(std::make_unique<LoopOnThread>(*clients.back()));
        clients.back()->m_pLoop = &loops.back()->loop();
        loops.back()->loop().setBrokers(twoBrokers());
        loops.back()->start();
    }
    std::size_t nOnFirst = 0;
    for (int i = 0; i < kClients; ++i) {
        ASSERT_TRUE(clients[i]->events.waitFor("^answered ", 5s)) << clients[i]->events.text();
        nOnFirst += loops[i]->loop().broker().port == kPlainPort ? 1 : 0;
    }
    if (GetParam().order == BrokerList::Order::PrimaryFirst) {
        EXPECT_EQ(nOnFirst, static_cast<std::size_t>(kClients));
    } else {
        // All on one broker by chance: 2 in 65536.
        EXPECT_GT(nOnFirst, 0u);
        EXPECT_LT(nOnFirst, static_cast<std::size_t>(kClients));
    }
    loops.clear();
}

// A list refuses what the library would cut or could not connect to.
TEST(BrokerListTest, RefusesAnEmptyHostAZeroByteAndPortsOutOfRange)
{
    BrokerList list;
    EXPECT_EQ(list.add("", 1883), MOSQ_ERR_INVAL);
    EXPECT_EQ(list.add(std::string("host\0other", 10), 1883), MOSQ_ERR_INVAL);
    EXPECT_EQ(list.add("127.0.0.1", 0), MOSQ_ERR_INVAL);
    EXPECT_EQ(list.add("127.0.0.1", 65536), MOSQ_ERR_INVAL);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.add("127.0.0.1", 65535), MOSQ_ERR_SUCCESS);
    EXPECT_EQ(list.size(), 1u);
}

namespace {

BrokerList listOf(std::vector<int> ports)
{
    BrokerList list;
    for (int port : ports) {
        EXPECT_EQ(list.add("127.0.0.1", port), MOSQ_ERR_SUCCESS);
    }
    return list;
}

}  // namespace

// A node that accepts and then closes at SUBSCRIBE costs one attempt: the
// client moves to the next broker and stays there.
TEST(BrokerThatClosesTest, TheClientMovesOnAndStaysOnTheBrokerThatServes)
{
    Broker broker;
    broker.start();
    ClosingBroker closing(kClosingPort);
    ListClient client;
    client.create("kel-closing");
    ASSERT_EQ(client.setReconnectDelay(1, 1, false), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(client.addSubscription(0, "in/#"), MOSQ_ERR_SUCCESS);
    LoopOnThread loop(client);
    client.m_pLoop = &loop.loop();
    loop.loop().setBrokers(listOf({kClosingPort, kPlainPort}));
    loop.start();
    ASSERT_TRUE(client.events.waitFor("^answered 127.0.0.1:1883 ", 5s)) << client.events.text();
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(closing.connections(), 1u);
    EXPECT_EQ(loop.loop().broker().port, kPlainPort);
    EXPECT_EQ(client.events.count("^connect rc=0$"), 2u) << client.events.text();
}

// With nothing but such nodes, the reconnect delay applies after each
// round: attempts come a round a second, not in a storm.
TEST(BrokerThatClosesTest, NodesThatAllCloseGetARoundPerReconnectDelay)
{
    ClosingBroker first(kClosingPort);
    ClosingBroker second(kSecondClosingPort);
    ListClient client;
    client.create("kel-closing");
    ASSERT_EQ(client.setReconnectDelay(1, 1, false), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(client.addSubscription(0, "in/#"), MOSQ_ERR_SUCCESS);
    LoopOnThread loop(client);
    client.m_pLoop = &loop.loop();
    loop.loop().setBrokers(listOf({kClosingPort, kSecondClosingPort}));
    loop.start();
    std::this_thread::sleep_for(6s);
    const std::size_t attempts = first.connections() + second.connections();
    RecordProperty("attempts", std::to_string(attempts));
    // One round at once, then one a second: 14 at most, a storm has hundreds.
    EXPECT_LE(attempts, 16u) << client.events.text();
    EXPECT_GE(attempts, 6u) << client.events.text();
    EXPECT_GE(first.connections(), 3u);
    EXPECT_GE(second.connections(), 3u);
}

namespace {

class ProtocolFallbackTest : public ::testing::TestWithParam<bool> {};

}  // namespace

// A broker that closes an MQTT 5 CONNECT before CONNACK: with the fallback
// on, the client is let in with MQTT 3.1.1 at the next attempt; without it,
// it never is.
TEST_P(ProtocolFallbackTest, ABrokerThatRefusesMqtt5)
{
    const bool bFallback = GetParam();
    ClosingBroker mqtt311Only(kClosingPort, true);
    ListClient client;
    client.create("kel-fallback");
    ASSERT_EQ(mosquitto_int_option(client.m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5),
              MOSQ_ERR_SUCCESS);
    ASSERT_EQ(client.setReconnectDelay(1, 1, false), MOSQ_ERR_SUCCESS);
    LoopOnThread loop(client);
    client.m_pLoop = &loop.loop();
    loop.loop().setBrokers(listOf({kClosingPort}));
    loop.loop().setProtocolFallback(bFallback);
    loop.start();
    const auto connected = client.events.waitFor("^connect rc=0$", 3s);
    if (bFallback) {
        EXPECT_TRUE(connected) << client.events.text();
        EXPECT_EQ(mqtt311Only.mqtt5Refusals(), 1u);
        EXPECT_EQ(mqtt311Only.connections(), 2u);
    } else {
        EXPECT_FALSE(connected) << client.events.text();
        EXPECT_GE(mqtt311Only.mqtt5Refusals(), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, ProtocolFallbackTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });
