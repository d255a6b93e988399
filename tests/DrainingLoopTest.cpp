// The draining network loop against a real broker, over TLS and plain MQTT:
// no message left in a buffer, reconnects, stops, and handlers that use the
// registry and publish from inside the loop.

#include "Broker.h"
#include "DrainingLoop.h"
#include "DriverRuns.h"
#include "Process.h"
#include "RecordingClient.h"
#include "Tools.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <fcntl.h>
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

// run() on a thread of its own; stopped and joined on the way out, before
// the client goes.
class LoopThread {
public:
    explicit LoopThread(KelMosquitto& client)
        : m_loop(client), m_result(std::async(std::launch::async, [this] { return m_loop.run(); }))
    {
    }
    ~LoopThread()
    {
        m_loop.stop();
        m_result.wait();
    }

    DrainingLoop& loop() { return m_loop; }
    // run()'s result, if it returns within timeout.
    std::optional<int> result(Clock::duration timeout)
    {
        if (m_result.wait_for(timeout) != std::future_status::ready) {
            return std::nullopt;
        }
        if (!m_nResult) {
            m_nResult = m_result.get();
        }
        return m_nResult;
    }

private:
    DrainingLoop m_loop;
    std::future<int> m_result;
    std::optional<int> m_nResult;
};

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
// publish to its arrival (none if it does not come within 2 s).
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
    const Clock::time_point sent = Clock::now();
    publishOnPlainPort("flood/topic", "last");
    const auto last = client.events.waitFor(kLastMessage, 2s, before);
    if (last) {
        arrival.lastDelay = secondsBetween(sent, client.events.lines().at(*last).time);
    }
    return arrival;
}

}  // namespace

class StallTest : public ::testing::TestWithParam<StallCase> {};

// With read-ahead, records that OpenSSL has read stay invisible to poll; a
// loop that waits while the TLS object holds them keeps the end of a burst
// until the next packet comes.
TEST_P(StallTest, ABurstAndThenOneMessageArriveWholeAndPromptly)
{
    Broker broker(tlsBroker(kPassword));
    broker.start();
    BurstClient client(GetParam().bHandlerLeavesEagain);
    client.create("kel-drain-stall");
    ASSERT_EQ(client.addSubscription(0, "flood/topic"), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(connectOver(client, broker, GetParam().transport), MOSQ_ERR_SUCCESS);
    LoopThread loop(client);
    ASSERT_TRUE(client.events.waitFor("^subscribe mid=\\d+ granted=1$", 5s)) << client.events.text();

    for (int round = 0; round < 2; ++round) {
        const Arrival arrival = burstThenOne(client, static_cast<std::size_t>(round * kBurst));
        EXPECT_TRUE(arrival.bBurstWhole) << "round " << round;
        ASSERT_TRUE(arrival.lastDelay) << "round " << round;
        EXPECT_LT(*arrival.lastDelay, 0.25) << "round " << round;
    }
    EXPECT_FALSE(loop.result(0s));
}

INSTANTIATE_TEST_SUITE_P(Cases, StallTest,
                         ::testing::Values(StallCase{Transport::Tls, false},
                                           StallCase{Transport::Tls, true},
                                           StallCase{Transport::Plain, false},
                                           StallCase{Transport::Plain, true}),
                         [](const auto& info) { return stallCaseName(info.param); });

// The stall that the loop above avoids, so that its test can see one: the
// library's loop with read-ahead on holds the last message back.
TEST(StallTest, TheLibrarysLoopWithReadAheadHoldsTheLastMessageBack)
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
