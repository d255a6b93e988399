// The draining network loop against a real broker, over TLS and plain MQTT:
// no message left in a buffer, reconnects, stops, and handlers that use the
// registry and publish from inside the loop.

#include "Broker.h"
#include "LoopOnThread.h"
#include <kelmosquitto/DrainingLoop.h>
#include "DriverRuns.h"
#include "LoopbackListen.h"
#include "Process.h"
#include "RecordingClient.h"
#include "Tools.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace testsupport;

namespace {

const std::string kPassword = "482915";

enum class Transport { Tls, Plain };

std::string transportName(Transport transport)
{
    return transport == Transport::Tls ? "Tls" : "Plain";
}

void PrintTo(Transport transport, std::ostream* os)
{
    *os << transportName(transport);
}

double secondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// Set-up and connect to the broker's TLS (with password) or plain port.
int connectOver(KelMosquitto& client, const Broker& broker, Transport transport)
{
    if (transport == Transport::Tls) {
        if (client.setTls(broker.caFile(), "", "", "") != MOSQ_ERR_SUCCESS ||
            client.setUserPassword("root", kPassword) != MOSQ_ERR_SUCCESS) {
            return MOSQ_ERR_INVAL;
        }
    }
    return client.connect("127.0.0.1", transport == Transport::Tls ? kTlsPort : kPlainPort, 60,
                          "");
}

// mosquitto_pub on the plain port sending each of lines as a message.
void publishLines(const std::string& topic, const std::vector<std::string>& lines)
{
    Process pub(ProcessOptions{
        {kMosquittoPub, "-h", "127.0.0.1", "-p", std::to_string(kPlainPort), "-t", topic, "-l"},
        {},
        StandardInput::Pipe});
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    pub.write(text);
    pub.closeInput();
    ASSERT_EQ(pub.exitCode(60s), 0) << pub.err().text();
}

// A consumer that falls behind at the start of a burst, so that the rest
// piles up in the socket and arrives many records to a read. With
// bLeaveEagain it leaves errno at EAGAIN after each message, as a handler
// does whose last system call would block (a full pipe, an empty socket).
class BurstClient : public RecordingClient {
public:
    explicit BurstClient(bool bLeaveEagain) : m_bLeaveEagain(bLeaveEagain)
    {
        if (pipe2(m_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
            m_pipe[0] = m_pipe[1] = -1;
        }
    }
    ~BurstClient() override
    {
        close(m_pipe[0]);
        close(m_pipe[1]);
    }
    void onMessage(const mosquitto_message* message, const mosquitto_property* props) override
    {
        RecordingClient::onMessage(message, props);
        const std::string payload(static_cast<const char*>(message->payload),
                                  static_cast<std::size_t>(message->payloadlen));
        if (payload.rfind("burst 0 ", 0) == 0) {
            std::this_thread::sleep_for(200ms);
        }
        char byte = 0;
        if (m_bLeaveEagain && read(m_pipe[0], &byte, 1) < 0) {
        }
    }

private:
    bool m_bLeaveEagain;
    int m_pipe[2] = {-1, -1};
};

struct StallCase {
    Transport transport;
    bool bHandlerLeavesEagain;
};

std::string stallCaseName(const StallCase& c)
{
    return transportName(c.transport) + (c.bHandlerLeavesEagain ? "HandlerLeavesEagain" : "");
}

void PrintTo(const StallCase& c, std::ostream* os)
{
    *os << stallCaseName(c);
}

constexpr int kBurst = 3000;
const std::string kLastMessage = "^message topic=flood/topic payload=last$";

// A burst, then one message once the burst is in: whether the whole burst
// came (a loop that waits while the TLS object holds records keeps the end of
// the burst until the next packet), and the seconds from the one message's
// publish to its arrival (none if it does not come within 2 s; it may come
// before its publisher has ended, hence a negative figure).
struct Arrival {
    bool bBurstWhole = false;
    std::optional<double> lastDelay;
};

Arrival burstThenOne(RecordingClient& client, std::size_t burstsBefore)
{
    std::vector<std::string> burst;
    for (int i = 0; i < kBurst; ++i) {
        // 64 bytes each, as in the benchmark.
        std::string payload = "burst " + std::to_string(i) + " ";
        payload.resize(64, 'x');
        burst.push_back(payload);
    }
    publishLines("flood/topic", burst);
    Arrival arrival;
    arrival.bBurstWhole = client.events.waitForCount("^message topic=flood/topic payload=burst ",
                                                     burstsBefore + kBurst, 3s);
    const std::size_t before = client.events.lines().size();
    // The message is with the broker once mosquitto_pub has ended: the time
    // it takes to start does not count.
    publishOnPlainPort("flood/topic", "last");
    const Clock::time_point sent = Clock::now();
    const auto last = client.events.waitFor(kLastMessage, 2s, before);
    if (last) {
        arrival.lastDelay = secondsBetween(sent, client.events.lines().at(*last).time);
    }
    return arrival;
}

}  // namespace

class DrainingLoopStallTest : public ::testing::TestWithParam<StallCase> {};

// With read-ahead, records that OpenSSL has read stay invisible to poll; a
// loop that waits while the TLS object holds them keeps the end of a burst
// until the next packet comes.
TEST_P(DrainingLoopStallTest, ABurstAndThenOneMessageArriveWholeAndPromptly)
{
    Broker broker(tlsBroker(kPassword));
    broker.start();
    BurstClient client(GetParam().bHandlerLeavesEagain);
    client.create("kel-drain-stall");
    ASSERT_EQ(client.addSubscription(0, "flood/topic"), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(connectOver(client, broker, GetParam().transport), MOSQ_ERR_SUCCESS);
    LoopOnThread loop(client);
    loop.start();
    ASSERT_TRUE(client.events.waitFor("^subscribe mid=\\d+ granted=1$", 5s)) << client.events.text();

    for (int round = 0; round < 2; ++round) {
        const Arrival arrival = burstThenOne(client, static_cast<std::size_t>(round * kBurst));
        EXPECT_TRUE(arrival.bBurstWhole) << "round " << round;
        ASSERT_TRUE(arrival.lastDelay) << "round " << round;
        EXPECT_LT(*arrival.lastDelay, 0.25) << "round " << round;
    }
    EXPECT_FALSE(loop.result(0s));
}

INSTANTIATE_TEST_SUITE_P(Cases, DrainingLoopStallTest,
                         ::testing::Values(StallCase{Transport::Tls, false},
                                           StallCase{Transport::Tls, true},
                                           StallCase{Transport::Plain, false},
                                           StallCase{Transport::Plain, true}),
                         [](const auto& info) { return stallCaseName(info.param); });

// The stall that the loop above avoids, so that its test can see one: the
// library's loop with read-ahead on holds the last message back.
TEST(DrainingLoopControlTest, TheLibrarysLoopWithReadAheadHoldsTheLastMessageBack)
{
    Broker broker(tlsBroker(kPassword));
    broker.start();
    BurstClient client(false);
    client.create("kel-drain-control");
    ASSERT_EQ(client.addSubscription(0, "flood/topic"), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(connectOver(client, broker, Transport::Tls), MOSQ_ERR_SUCCESS);
    SSL* ssl = static_cast<SSL*>(mosquitto_ssl_get(client.m_mosq));
    ASSERT_NE(ssl, nullptr);
    SSL_set_read_ahead(ssl, 1);
    client.startLibraryLoop();
    ASSERT_TRUE(client.events.waitFor("^subscribe mid=\\d+ granted=1$", 5s));

    EXPECT_FALSE(burstThenOne(client, 0).bBurstWhole);
}

class DrainingLoopReconnectTest : public ::testing::TestWithParam<Transport> {};

// Over TLS the broker's death is a TLS error (an unexpected end of file),
// which ends the library's loop; this loop reconnects there too.
TEST_P(DrainingLoopReconnectTest, AfterABrokerRestartTheRegistryIsReissuedAndMessagesComeAgain)
{
    Broker broker(tlsBroker(kPassword));
    broker.start();
    RecordingClient client;
    client.create("kel-drain-reconnect");
    ASSERT_EQ(client.setReconnectDelay(1, 1, false), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(client.addSubscription(0, "again/topic"), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(connectOver(client, broker, GetParam()), MOSQ_ERR_SUCCESS);
    LoopOnThread loop(client);
    loop.start();
    const std::string subscribed = "^subscribe mid=\\d+ granted=1$";
    ASSERT_TRUE(client.events.waitFor(subscribed, 5s)) << client.events.text();
    publishOnPlainPort("again/topic", "before");
    ASSERT_TRUE(client.events.waitFor("^message topic=again/topic payload=before$", 5s));

    broker.kill();
    ASSERT_TRUE(client.events.waitFor("^disconnect rc=[1-9]\\d* props=null$", 5s))
        << client.events.text();
    broker.start();
    ASSERT_TRUE(client.events.waitForCount("^connect rc=0$", 2, 10s)) << client.events.text();
    ASSERT_TRUE(client.events.waitForCount(subscribed, 2, 5s)) << client.events.text();
    publishOnPlainPort("again/topic", "after");
    EXPECT_TRUE(client.events.waitFor("^message topic=again/topic payload=after$", 5s))
        << client.events.text();
    EXPECT_FALSE(loop.result(0s));
}

INSTANTIATE_TEST_SUITE_P(Transports, DrainingLoopReconnectTest,
                         ::testing::Values(Transport::Tls, Transport::Plain),
                         [](const auto& info) { return transportName(info.param); });

struct EndCase {
    const char* name;
    bool bConnected;  // else no broker: the loop waits a 60 s reconnect delay
    bool bDisconnect;  // else stop()
    friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
};

class DrainingLoopEndTest : public ::testing::TestWithParam<EndCase> {};

// Both wake the wait, which otherwise ends only after a second (connected)
// or a minute (waiting to reconnect).
TEST_P(DrainingLoopEndTest, AStopOrDisconnectFromAnotherThreadEndsRunAtOnce)
{
    Broker broker;
    if (GetParam().bConnected) {
        broker.start();
    }
    RecordingClient client;
    client.create("kel-drain-end");
    ASSERT_EQ(client.setReconnectDelay(60, 60, false), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""),
              GetParam().bConnected ? MOSQ_ERR_SUCCESS : MOSQ_ERR_ERRNO);
    LoopOnThread loop(client);
    loop.start();
    if (GetParam().bConnected) {
        ASSERT_TRUE(client.events.waitFor("^connect rc=0$", 5s)) << client.events.text();
    }
    std::this_thread::sleep_for(300ms);  // into the wait
    ASSERT_FALSE(loop.result(0s));

    const Clock::time_point start = Clock::now();
    if (GetParam().bDisconnect) {
        client.disconnect();
    } else {
        loop.loop().stop();
    }
    const std::optional<int> rc = loop.result(5s);
    const double seconds = secondsBetween(start, Clock::now());
    ASSERT_TRUE(rc);
    EXPECT_EQ(*rc, MOSQ_ERR_SUCCESS);
    EXPECT_EQ(loop.loop().lastEnd(),
              GetParam().bDisconnect ? LoopEnd::Disconnected : LoopEnd::Stopped);
    EXPECT_LT(seconds, 0.4);
    if (GetParam().bConnected) {
        // A stop leaves the connection up; a disconnect sends DISCONNECT.
        EXPECT_EQ(client.events.count("^disconnect rc=0 props=null$"),
                  GetParam().bDisconnect ? 1u : 0u)
            << client.events.text();
        EXPECT_EQ(mosquitto_socket(client.m_mosq) >= 0, !GetParam().bDisconnect);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DrainingLoopEndTest,
    ::testing::Values(EndCase{"StopWhileConnected", true, false},
                      EndCase{"StopWhileWaitingToReconnect", false, false},
                      EndCase{"DisconnectWhileConnected", true, true},
                      EndCase{"DisconnectWhileWaitingToReconnect", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DrainingLoopStopTest, AStopBeforeRunMakesItReturnAtOnceAndOnlyOnce)
{
    Broker broker;
    broker.start();
    RecordingClient client;
    client.create("kel-drain-early-stop");
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    DrainingLoop loop(client);
    loop.stop();
    EXPECT_EQ(loop.run(), MOSQ_ERR_SUCCESS);
    // The stop is spent: this run serves the connection until the disconnect.
    auto second = std::async(std::launch::async, [&loop] { return loop.run(); });
    ASSERT_TRUE(client.events.waitFor("^connect rc=0$", 5s)) << client.events.text();
    EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
    client.disconnect();
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(second.get(), MOSQ_ERR_SUCCESS);
}

namespace {

// Stops the loop from inside the handler of one message of a burst that the
// handler of the first has let pile up, so that the rest waits in the TLS
// object's read-ahead buffer when run() returns.
class StopInBurstClient : public RecordingClient {
public:
    void onMessage(const mosquitto_message* message, const mosquitto_property* props) override
    {
        RecordingClient::onMessage(message, props);
        const std::string payload(static_cast<const char*>(message->payload),
                                  static_cast<std::size_t>(message->payloadlen));
        if (payload == "burst 0") {
            std::this_thread::sleep_for(200ms);
        } else if (payload == "burst 2" && m_pLoop != nullptr) {
            m_pLoop->stop();
        }
    }

    DrainingLoop* m_pLoop = nullptr;
};

}  // namespace

// run() may be called again after a stop; records read ahead before the stop
// are invisible to poll, and must not wait there for the next packet.
TEST(DrainingLoopStopTest, ARunAfterAStopInABurstReadsWhatTheTlsObjectHolds)
{
    Broker broker(tlsBroker(kPassword));
    broker.start();
    StopInBurstClient client;
    client.create("kel-drain-stop-in-burst");
    ASSERT_EQ(client.addSubscription(0, "flood/topic"), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(connectOver(client, broker, Transport::Tls), MOSQ_ERR_SUCCESS);
    DrainingLoop loop(client);
    client.m_pLoop = &loop;
    std::future<int> first;
    std::future<int> second;
    // Destroyed before the futures, whose destructors wait for run().
    struct StopOnExit {
        DrainingLoop& loop;
        ~StopOnExit() { loop.stop(); }
    } stopOnExit{loop};
    first = std::async(std::launch::async, [&loop] { return loop.run(); });
    ASSERT_TRUE(client.events.waitFor("^subscribe mid=\\d+ granted=1$", 5s))
        << client.events.text();

    constexpr int kMessages = 50;
    std::vector<std::string> burst;
    for (int i = 0; i < kMessages; ++i) {
        burst.push_back("burst " + std::to_string(i));
    }
    publishLines("flood/topic", burst);
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready) << client.events.text();
    EXPECT_EQ(first.get(), MOSQ_ERR_SUCCESS);
    const std::size_t before = client.events.count("^message topic=flood/topic ");
    ASSERT_LT(before, static_cast<std::size_t>(kMessages)) << "the stop came after the burst";

    client.m_pLoop = nullptr;
    second = std::async(std::launch::async, [&loop] { return loop.run(); });
    EXPECT_TRUE(client.events.waitForCount("^message topic=flood/topic ", kMessages, 3s))
        << before << " before the second run; " << client.events.text();
    loop.stop();
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(second.get(), MOSQ_ERR_SUCCESS);
}

namespace {

// Uses the registry and publishes from inside the loop, on command.
// A broker's DISCONNECT ends the loop, as it ends the library's own: both
// leave the handle disconnected, with no reconnect. Here the broker's
// answer to a topic alias above its maximum (10): DISCONNECT 148.
class DrainingLoopBrokerDisconnectTest : public ::testing::TestWithParam<bool> {};

TEST_P(DrainingLoopBrokerDisconnectTest, TheBrokersDisconnectEndsTheLoopAsItEndsTheLibrarys)
{
    const bool bDraining = GetParam();
    Broker broker;
    broker.start();
    RecordingClient client;
    client.create("kel-drain-broker-disconnect");
    mosquitto_int_option(client.m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    std::optional<DrainingLoop> loop;
    if (bDraining) {
        loop.emplace(client);
    }
    auto result = std::async(std::launch::async, [&] {
        return bDraining ? loop->run() : mosquitto_loop_forever(client.m_mosq, 1000, 1);
    });
    ASSERT_TRUE(client.events.waitFor("^connect rc=0$", 5s)) << client.events.text();

    mosquitto_property* props = nullptr;
    mosquitto_property_add_int16(&props, MQTT_PROP_TOPIC_ALIAS, 60000);
    const int rcPublish = client.publish("alias/topic", "too far", 0, false, props);
    // Outside threaded mode (the library's loop here) the publish writes on
    // this thread, and the loop may read the broker's DISCONNECT, and close
    // the socket, before the call returns.
    EXPECT_TRUE(rcPublish == MOSQ_ERR_SUCCESS || (!bDraining && rcPublish == MOSQ_ERR_NO_CONN))
        << rcPublish << "\n"
        << client.events.text();
    mosquitto_property_free_all(&props);
    const bool bEnded = result.wait_for(2500ms) == std::future_status::ready;
    if (!bEnded) {
        // Let the loop go, so that the test can end.
        client.disconnect();
        if (loop) {
            loop->stop();
        }
    }
    const int rc = result.get();
    ASSERT_TRUE(bEnded) << client.events.text();
    EXPECT_EQ(rc, MOSQ_ERR_SUCCESS);
    if (loop) {
        EXPECT_EQ(loop->lastEnd(), LoopEnd::BrokerDisconnect);
        EXPECT_EQ(loop->lastReasonCode(), MQTT_RC_TOPIC_ALIAS_INVALID);
    }
    EXPECT_EQ(client.events.count("^disconnect rc=148 "), 1u) << client.events.text();
    EXPECT_EQ(client.events.count("^connect rc=0$"), 1u) << client.events.text();
}

INSTANTIATE_TEST_SUITE_P(Loops, DrainingLoopBrokerDisconnectTest, ::testing::Bool(),
                         [](const auto& info) {
                             return std::string(info.param ? "DrainingLoop" : "LibrarysLoop");
                         });

class CommandClient : public RecordingClient {
public:
    void onMessage(const mosquitto_message* message, const mosquitto_property* props) override
    {
        RecordingClient::onMessage(message, props);
        const std::string topic = message->topic;
        const std::string payload(static_cast<const char*>(message->payload),
                                  static_cast<std::size_t>(message->payloadlen));
        if (topic == "cmd/echo") {
            publish("echo/topic", payload);
        } else if (topic == "cmd/subscribe") {
            addSubscription(0, "extra/topic");
            resubscribeAll();
        } else if (topic == "cmd/clear") {
            clearSubscriptions();
        } else if (topic == "cmd/stop" && m_pLoop != nullptr) {
            m_pLoop->stop();
        }
    }

    DrainingLoop* m_pLoop = nullptr;
};

const std::string kGranted = "^subscribe mid=\\d+ granted=1$";

}  // namespace

// Handlers on the loop's thread and wrapper calls on another touch the
// registry and queue packets at once; the sanitizer builds run this too.
TEST(DrainingLoopHandlerTest, HandlersUseTheRegistryAndPublishWhileAnotherThreadPublishes)
{
    Broker broker(tlsBroker(kPassword));
    broker.start();
    CommandClient client;
    client.create("kel-drain-handlers");
    ASSERT_EQ(client.addSubscription(0, "cmd/#"), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(client.addSubscription(0, "echo/#"), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(connectOver(client, broker, Transport::Tls), MOSQ_ERR_SUCCESS);
    LoopOnThread loop(client);
    loop.start();
    client.m_pLoop = &loop.loop();
    ASSERT_TRUE(client.events.waitForCount(kGranted, 2, 5s)) << client.events.text();

    constexpr int kOwn = 200;
    constexpr int kEchoes = 50;
    std::thread other([&client] {
        client.addSubscription(0, "side/topic");
        for (int i = 0; i < kOwn; ++i) {
            client.publish("echo/other", "own " + std::to_string(i));
        }
    });
    std::vector<std::string> commands;
    for (int i = 0; i < kEchoes; ++i) {
        commands.push_back("echo " + std::to_string(i));
    }
    publishLines("cmd/echo", commands);
    other.join();
    EXPECT_TRUE(client.events.waitForCount("^message topic=echo/other payload=own ", kOwn, 10s));
    EXPECT_TRUE(client.events.waitForCount("^message topic=echo/topic payload=echo ", kEchoes, 10s));
    EXPECT_EQ(client.events.count("^message topic=echo/topic payload=echo 49$"), 1u);

    // Re-issued from the handler: the records so far, the new one among them.
    publishOnPlainPort("cmd/subscribe", "");
    ASSERT_TRUE(client.events.waitForCount(kGranted, 2 + 4, 5s)) << client.events.text();
    publishOnPlainPort("extra/topic", "extra");
    publishOnPlainPort("side/topic", "side");
    EXPECT_TRUE(client.events.waitFor("^message topic=extra/topic payload=extra$", 5s));
    EXPECT_TRUE(client.events.waitFor("^message topic=side/topic payload=side$", 5s));

    publishOnPlainPort("cmd/clear", "");
    publishOnPlainPort("cmd/stop", "");
    const std::optional<int> rc = loop.result(5s);
    ASSERT_TRUE(rc) << client.events.text();
    EXPECT_EQ(*rc, MOSQ_ERR_SUCCESS);
    EXPECT_TRUE(client.records().empty());
    EXPECT_EQ(client.events.count("^disconnect "), 0u) << client.events.text();
}

class DrainingLoopWakeTest : public ::testing::TestWithParam<bool> {};

// A packet queued on another thread goes out at once, not at the loop's
// next pass a second later: the wrapper's publish wakes the loop, and a
// direct library call is followed by wake().
TEST_P(DrainingLoopWakeTest, APublishFromAnotherThreadGoesOutAtOnce)
{
    const bool bDirect = GetParam();
    Broker broker(tlsBroker(kPassword));
    broker.start();
    RecordingClient client;
    client.create("kel-drain-wake");
    ASSERT_EQ(client.addSubscription(0, "wake/topic"), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(connectOver(client, broker, Transport::Tls), MOSQ_ERR_SUCCESS);
    LoopOnThread loop(client);
    loop.start();
    ASSERT_TRUE(client.events.waitFor(kGranted, 5s)) << client.events.text();

    for (int i = 0; i < 3; ++i) {
        // Into the wait, whose next timeout is most of a second away.
        std::this_thread::sleep_for(300ms);
        const std::string payload = "wake " + std::to_string(i);
        const Clock::time_point sent = Clock::now();
        if (bDirect) {
            ASSERT_EQ(mosquitto_publish_v5(client.m_mosq, nullptr, "wake/topic",
                                           static_cast<int>(payload.size()), payload.data(), 0,
                                           false, nullptr),
                      MOSQ_ERR_SUCCESS);
            loop.loop().wake();
        } else {
            ASSERT_EQ(client.publish("wake/topic", payload), MOSQ_ERR_SUCCESS);
        }
        const auto line = client.events.waitFor("^message topic=wake/topic payload=" + payload + "$", 3s);
        ASSERT_TRUE(line) << client.events.text();
        EXPECT_LT(secondsBetween(sent, client.events.lines().at(*line).time), 0.4) << payload;
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, DrainingLoopWakeTest, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "DirectLibraryCallAndWake" : "WrapperPublish");
});

namespace {

// Takes each TCP connection on 127.0.0.1:port and closes it at once, with a
// line "accept" for each: a broker that drops every client, so that the
// client keeps reconnecting.
class ClosingListener {
public:
    explicit ClosingListener(int port) : m_fd(listenOnLoopback(port))
    {
        m_thread = std::thread([this] {
            for (;;) {
                const int client = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) {
                    return;  // shut down
                }
                accepts.add("accept");
                close(client);
            }
        });
    }
    ~ClosingListener()
    {
        shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        close(m_fd);
    }
    ClosingListener(const ClosingListener&) = delete;
    ClosingListener& operator=(const ClosingListener&) = delete;

    LineLog accepts;

private:
    int m_fd = -1;
    std::thread m_thread;
};

struct DelayCase {
    const char* name;
    unsigned int delay;
    unsigned int delayMax;
    bool bExponential;
    std::vector<double> gaps;  // seconds between connects, as mosquitto_loop_forever waits
    friend void PrintTo(const DelayCase& c, std::ostream* os) { *os << c.name; }
};

}  // namespace

class DrainingLoopDelayTest : public ::testing::TestWithParam<DelayCase> {};

// The counter of attempts starts afresh only at an accepted CONNECT, which
// this listener never gives: the delays grow to their maximum.
TEST_P(DrainingLoopDelayTest, TheDelaysGrowAsTheLibrarysLoopLetsThem)
{
    const DelayCase& c = GetParam();
    ClosingListener listener(kPlainPort);
    RecordingClient client;
    client.create("kel-drain-delays");
    ASSERT_EQ(client.setReconnectDelay(c.delay, c.delayMax, c.bExponential), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    LoopOnThread loop(client);
    loop.start();
    double total = 0;
    for (const double gap : c.gaps) {
        total += gap;
    }
    ASSERT_TRUE(listener.accepts.waitForCount("^accept$", c.gaps.size() + 1,
                                              std::chrono::seconds(static_cast<int>(total) + 5)))
        << listener.accepts.text();
    const std::vector<Line> lines = listener.accepts.lines();
    for (std::size_t i = 0; i < c.gaps.size(); ++i) {
        const double gap = secondsBetween(lines[i].time, lines[i + 1].time);
        EXPECT_GT(gap, c.gaps[i] - 0.05) << "gap " << i;
        EXPECT_LT(gap, c.gaps[i] + 0.5) << "gap " << i;
    }
    EXPECT_FALSE(loop.result(0s));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DrainingLoopDelayTest,
    ::testing::Values(DelayCase{"Fixed", 2, 2, false, {2, 2}},
                      DelayCase{"Linear", 1, 3, false, {1, 2, 3, 3}},
                      DelayCase{"Exponential", 1, 4, true, {1, 4, 4}}),
    [](const auto& info) { return std::string(info.param.name); });
