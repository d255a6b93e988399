// The logging client's lines reach a pipe at once: the library's lines of a
// received PUBLISH go out with that message's own lines, and nothing waits
// for a later packet. A peer on a raw socket sends packet by packet, so the
// test sees what is readable before the next one goes.
#include <kelmosquitto/ConsoleWriter.h>
#include <kelmosquitto/MyKelMosquitto.h>
#include "StdoutCapture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace testsupport;

namespace {

using Bytes = std::string;

// Writes MQTT's variable-length number: seven bits to a byte, lowest group first, with the top bit
// set while more bytes follow. 321 gives 321 % 128 = 65 with 2 left over, so the bytes are 0xC1
// 0x02. The loop tests at its end, so a length of 0 still yields its one byte.
Bytes remainingLength(std::size_t length)
{
    Bytes bytes;
    do {
        unsigned char digit = length % 128;
        length /= 128;
        if (length > 0) {
            digit |= 0x80;
        }
        bytes += static_cast<char>(digit);
    } while (length > 0);
    return bytes;
}

// An MQTT 3.1.1 PUBLISH; qos 3 is the malformed one the library refuses.
Bytes publishPacket(int qos, int mid, const std::string& topic, const std::string& payload)
{
    Bytes body;
    // The topic goes behind its own length, two bytes with the high one first.
    body += static_cast<char>(topic.size() >> 8);
    body += static_cast<char>(topic.size() & 0xff);
    body += topic;
    // Only QoS 1 and 2 have a packet identifier in MQTT, so mid is ignored for QoS 0. The
    // malformed qos 3 gets one too, which is how its mid 7 can show up in the log line.
    if (qos > 0) {
        body += static_cast<char>(mid >> 8);
        body += static_cast<char>(mid & 0xff);
    }
    body += payload;
    // The QoS sits in bits 1 and 2 of the first byte: 0x30, 0x32, 0x34, and 0x36 for the malformed
    // packet. DUP and RETAIN stay 0, matching the d0 and r0 in the expected log lines.
    return static_cast<char>(0x30 | (qos << 1)) + remainingLength(body.size()) + body;
}

// The broker's side of one client connection, on a raw socket.
class RawPeer {
public:
    RawPeer()
    {
        m_listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // The port is still 0 here, so the kernel picks a free one and getsockname reads it back
        // for port().
        if (bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            listen(m_listenFd, 1) != 0 ||
            getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("cannot listen");
        }
        m_port = ntohs(address.sin_port);
    }
    ~RawPeer()
    {
        // m_fd stays -1 until acceptClient() has taken a connection.
        if (m_fd >= 0) {
            close(m_fd);
        }
        close(m_listenFd);
    }
    // A copy would close the same descriptors a second time.
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    int port() const { return m_port; }

    // Takes the client's CONNECT and accepts it.
    void acceptClient()
    {
        // The bounded wait makes a client that never connects fail the test after 5 s instead of
        // hanging it in accept4.
        pollfd entry{m_listenFd, POLLIN, 0};
        if (poll(&entry, 1, 5000) != 1) {
            throw std::runtime_error("no connection");
        }
        m_fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (readPacket().at(0) != 0x10) {
            throw std::runtime_error("no CONNECT");
        }
        // A CONNACK with return code 0. The explicit length is needed because the bytes contain
        // zeros, at which a plain C string would end.
        send(Bytes("\x20\x02\x00\x00", 4));
    }

    void send(const Bytes& bytes)
    {
        // A failed assertion returns from send() only; the caller carries on.
        ASSERT_EQ(::write(m_fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // One whole packet from the client: its type byte, length and body.
    Bytes readPacket()
    {
        Bytes packet(1, readByte());
        std::size_t length = 0;
        // The reverse of remainingLength(): each byte adds seven bits above the earlier ones. 0xC1
        // 0x02 gives 65 + (2 << 7) = 321.
        for (int shift = 0;; shift += 7) {
            const char digit = readByte();
            packet += digit;
            length |= static_cast<std::size_t>(digit & 0x7f) << shift;
            if ((digit & 0x80) == 0) {
                break;
            }
        }
        for (std::size_t i = 0; i < length; ++i) {
            packet += readByte();
        }
        return packet;
    }

private:
    // Reads a single byte so that nothing past the current packet is consumed. A timeout, an error
    // and an end of file, where read returns 0, all throw.
    char readByte()
    {
        pollfd entry{m_fd, POLLIN, 0};
        char byte = 0;
        if (poll(&entry, 1, 5000) != 1 || read(m_fd, &byte, 1) != 1) {
            throw std::runtime_error("the client sent nothing");
        }
        return byte;
    }

    int m_listenFd = -1;
    int m_fd = -1;
    int m_port = 0;
};

// Prints nothing for a message: a library log line held for its onMessage
// would wait for the next packet.
class SilentMessageClient : public MyKelMosquitto {
public:
    void onMessage(const mosquitto_message*, const mosquitto_property*) override {}
};

struct ClientCase {
    const char* name;
    // A factory, not a client, so that each test gets a fresh one.
    std::function<std::unique_ptr<MyKelMosquitto>()> make;
    bool printsMessages;
    friend void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }
};

class PublishLinesTest : public ::testing::TestWithParam<ClientCase> {
protected:
    void SetUp() override
    {
        m_client = GetParam().make();
        m_client->create("kel-lines");
        // Must come before connect(), whose CONNECT carries the version. publishPacket() writes no
        // property length, which MQTT 5 would require.
        mosquitto_int_option(m_client->m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        // The kernel completes the TCP handshake from the listen queue, so this can return before
        // acceptClient() runs on the same thread.
        ASSERT_EQ(m_client->connect("127.0.0.1", m_peer.port(), 60, ""), MOSQ_ERR_SUCCESS);
        ASSERT_EQ(mosquitto_loop_start(m_client->m_mosq), MOSQ_ERR_SUCCESS);
        m_peer.acceptClient();
        ASSERT_TRUE(m_capture.log().waitFor("^\\[Mosquitto\\] onConnect,rc=0,", 5s));
    }
    void TearDown() override
    {
        mosquitto_disconnect(m_client->m_mosq);
        // The network thread must have ended before reset() destroys the client whose callbacks it
        // runs.
        mosquitto_loop_stop(m_client->m_mosq, true);
        m_client.reset();
    }

    // Waits until the lines matching patterns are readable, in this order
    // and next to each other, after what earlier calls found.
    void expectLines(const std::vector<std::string>& patterns)
    {
        const auto first = m_capture.log().waitFor(patterns.at(0), 5s, m_next);
        ASSERT_TRUE(first) << "not readable: " << patterns.at(0);
        for (std::size_t i = 1; i < patterns.size(); ++i) {
            // The search starts at the one index allowed. With the first line at 7, the second
            // must be at 8; if another line slipped in between, it is found at 9 and the
            // comparison below fails.
            const auto line = m_capture.log().waitFor(patterns[i], 5s, *first + i);
            ASSERT_TRUE(line) << "not readable: " << patterns[i];
            EXPECT_EQ(*line, *first + i) << patterns[i];
        }
        // Three patterns from index 7 leave 10, so the next call cannot match these lines again.
        m_next = *first + patterns.size();
    }
    std::vector<std::string> messageLines(int mid, int qos, const std::string& payload)
    {
        if (!GetParam().printsMessages) {
            return {};
        }
        // The payload goes into the pattern unescaped, so it must hold no regex characters.
        return {"^\\[Mosquitto\\] onMessage,message=0x[0-9a-f]+,props=\\(nil\\)$",
                "^mid=" + std::to_string(mid) + ",topic=t,qos=" + std::to_string(qos) +
                    ",retain=0,payloadlen=" + std::to_string(payload.size()) +
                    ",payload=" + payload + "$"};
    }
    static std::string logLine(const std::string& text)
    {
        // Level 16 is MOSQ_LOG_DEBUG. The pattern has no end anchor; callers add their own "$".
        return "^\\[Mosquitto\\] onLog,level=16,str=Client kel-lines " + text;
    }
    // The library's line of a received PUBLISH of topic "t".
    static std::string received(int qos, int mid, std::size_t bytes)
    {
        return logLine("received PUBLISH \\(d0, q" + std::to_string(qos) + ", r0, m" +
                       std::to_string(mid) + ", 't', \\.\\.\\. \\(" + std::to_string(bytes) +
                       " bytes\\)\\)$");
    }
    template <typename... More>
    static std::vector<std::string> join(std::vector<std::string> lines, const More&... more)
    {
        (lines.insert(lines.end(), more.begin(), more.end()), ...);
        return lines;
    }

    // Members are destroyed in reverse order, so the capture and the peer outlive the client.
    StdoutCapture m_capture;
    RawPeer m_peer;
    std::unique_ptr<MyKelMosquitto> m_client;
    // Index of the first log line that expectLines() has not matched yet.
    std::size_t m_next = 0;
};

TEST_P(PublishLinesTest, EachMessagesLinesAreReadableBeforeTheNextPacket)
{
    const std::string big(1 << 20, 'b');  // far more than a pipe takes at once
    m_peer.send(publishPacket(0, 0, "t", "zero"));
    expectLines(join({received(0, 0, 4)}, messageLines(0, 0, "zero")));

    m_peer.send(publishPacket(1, 5, "t", "one"));
    expectLines(join({received(1, 5, 3), logLine("sending PUBACK \\(m5, rc0\\)$")},
                     messageLines(5, 1, "one")));
    // Taking the PUBACK off the socket also leaves the next readPacket() at the start of the
    // PUBREC.
    EXPECT_EQ(m_peer.readPacket(), Bytes("\x40\x02\x00\x05", 4));

    // QoS 2 is delivered only after PUBREL: its first lines go out at once.
    m_peer.send(publishPacket(2, 6, "t", "two"));
    expectLines({received(2, 6, 3), logLine("sending PUBREC \\(m6, rc0\\)$")});
    EXPECT_EQ(m_peer.readPacket(), Bytes("\x50\x02\x00\x06", 4));
    // PUBREL is type 6 and MQTT fixes its low four bits at 0010, hence 0x62.
    m_peer.send(Bytes("\x62\x02\x00\x06", 4));
    expectLines(join({logLine("received PUBREL \\(Mid: 6\\)$"),
                      logLine("sending PUBCOMP \\(m6\\)$")},
                     messageLines(6, 2, "two")));
    EXPECT_EQ(m_peer.readPacket(), Bytes("\x70\x02\x00\x06", 4));

    // The pattern takes the payload's first byte only: std::regex recurses
    // per character. The whole line is compared as text.
    m_peer.send(publishPacket(0, 0, "t", big));
    std::vector<std::string> bigLines = messageLines(0, 0, "b");
    // back() needs a non-empty vector, and the silent client has no lines. The replacement carries
    // the real length, since messageLines() was given a one-byte payload.
    if (!bigLines.empty()) {
        bigLines.back() = "^mid=0,topic=t,qos=0,retain=0,payloadlen=1048576,payload=b";
    }
    expectLines(join({received(0, 0, big.size())}, bigLines));
    if (GetParam().printsMessages) {
        // m_next - 1 is the message line just matched. Comparing inside EXPECT_TRUE keeps a
        // failure from printing both megabyte strings.
        EXPECT_TRUE(m_capture.log().texts().at(m_next - 1) ==
                    "mid=0,topic=t,qos=0,retain=0,payloadlen=1048576,payload=" + big);
    }

    // Refused after its log line: no onMessage comes, the connection drops.
    m_peer.send(publishPacket(3, 7, "t", "bad"));
    expectLines({received(3, 7, 3)});
    EXPECT_TRUE(m_capture.log().waitFor("^\\[Mosquitto\\] onDisconnect,rc=", 5s, m_next));
}

INSTANTIATE_TEST_SUITE_P(
    Clients, PublishLinesTest,
    ::testing::Values(
        ClientCase{"LoggingClient", [] { return std::make_unique<MyKelMosquitto>(); }, true},
        ClientCase{"SubclassPrintingNoMessage",
                   [] { return std::make_unique<SilentMessageClient>(); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConsoleWriterTest, TextStdioStillBuffersGoesOutFirst)
{
    MyKelMosquitto client;
    StdoutCapture capture;
    std::fputs("before ", stdout);  // no newline: it stays in stdio's buffer
    client.onUnsubscribe(3, nullptr);
    std::printf("after\n");
    capture.stop();
    // The client's line must follow "before " on the same line, ahead of the later printf.
    EXPECT_EQ(capture.log().texts(),
              (std::vector<std::string>{"before [Mosquitto] onUnsubscribe,mid=3,props=(nil)",
                                        "after"}));
}

TEST(ConsoleWriterTest, LinesOfOtherThreadsNeverMixIntoALargeMessage)
{
    // More than a Linux pipe holds by default (65536 bytes), so writing one message can stall
    // partway while the other thread prints.
    const std::string payload(300000, 'p');
    char topic[] = "t";
    // Zeroed fields give the mid=0, qos=0 and retain=0 of the expected line.
    mosquitto_message message{};
    message.topic = topic;
    message.payload = const_cast<char*>(payload.data());
    message.payloadlen = static_cast<int>(payload.size());
    MyKelMosquitto client;
    StdoutCapture capture;
    std::thread other([] {
        for (int i = 0; i < 2000; ++i) {
            std::printf("other %d\n", i);
        }
    });
    for (int i = 0; i < 20; ++i) {
        client.onMessage(&message, nullptr);
    }
    // Both writers must be done before the capture stops, or the counts below would fall short.
    other.join();
    capture.stop();
    const std::string messageLine =
        "mid=0,topic=t,qos=0,retain=0,payloadlen=300000,payload=" + payload;
    EXPECT_EQ(capture.log().count("^other \\d+$"), 2000u);
    EXPECT_EQ(capture.log().count("^\\[Mosquitto\\] onMessage,message="), 20u);
    std::size_t whole = 0;
    for (const std::string& line : capture.log().texts()) {
        whole += line == messageLine ? 1 : 0;
    }
    EXPECT_EQ(whole, 20u);
    // 2000 lines from the thread plus 20 messages of two lines each. A message broken up by a
    // foreign line would spoil the whole count or this total.
    EXPECT_EQ(capture.log().texts().size(), 2040u);
}

TEST(ConsoleWriterTest, AFailedWriteIsReportedWithItsError)
{
    int error = 0;
    EXPECT_FALSE(ConsoleWriter::writeFailed(error));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // With no reader left, writes to the pipe fail with EPIPE.
    close(fds[0]);
    // Sends text already buffered to the real stdout before descriptor 1 is switched to the broken
    // pipe.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    // By default SIGPIPE would end the test process at the first write.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    MyKelMosquitto client;
    client.onUnsubscribe(1, nullptr);
    client.onUnsubscribe(2, nullptr);
    std::signal(SIGPIPE, previous);
    // Stdout is restored before the checks, so that their failure messages can be seen.
    dup2(saved, STDOUT_FILENO);
    close(saved);
    EXPECT_TRUE(ConsoleWriter::writeFailed(error));
    EXPECT_EQ(error, EPIPE);
}

}  // namespace
