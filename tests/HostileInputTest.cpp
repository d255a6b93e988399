// Messages a peer may send that the clients must print without losing or
// mangling anything: large, binary and empty payloads, a thousand user
// properties.
#include "Broker.h"
#include "DriverRuns.h"
#include <kelmosquitto/MyKelMosquitto.h>
#include "Process.h"
#include "StdoutCapture.h"
#include "TempDir.h"
#include "Tools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

const std::string kPassword = "pw-hostile-7e0d";

// The pattern is 37 characters long, so the loop stops after 28340 copies at 1048580 characters
// and the resize cuts the last 4. As 37 shares no factor with a power of two, a lost block shows
// up in a comparison: 4096 missing bytes shift the text after them by 26 characters.
std::string mebibyteOfText()
{
    const std::string pattern = "0123456789abcdefghijklmnopqrstuvwxyz-";
    std::string text;
    text.reserve(1 << 20);
    while (text.size() < (1u << 20)) {
        text += pattern;
    }
    text.resize(1 << 20);
    return text;
}

// The lines of run's output that start with prefix.
std::vector<std::string> linesStartingWith(const Process& run, const std::string& prefix)
{
    std::vector<std::string> result;
    for (const std::string& line : run.out().texts()) {
        // Searching backwards from position 0 can match only at the start of the line, so the rest
        // of a very long line is never scanned.
        if (line.rfind(prefix, 0) == 0) {
            result.push_back(line);
        }
    }
    return result;
}

// Counts the user properties of each message, then prints it as usual.
class PropertyCountingClient : public MyKelMosquitto {
public:
    void onMessage(const mosquitto_message* message, const mosquitto_property* props) override
    {
        int count = 0;
        for (const mosquitto_property* p = props; p != nullptr; p = mosquitto_property_next(p)) {
            count += mosquitto_property_identifier(p) == MQTT_PROP_USER_PROPERTY ? 1 : 0;
        }
        // Stored before the base class prints, so a test that has seen the printed message can
        // rely on the count.
        userProperties.store(count);
        MyKelMosquitto::onMessage(message, props);
    }

    // Written on the library's loop thread and read on the test's. It stays -1 until a message
    // arrives, which tells no message from one with 0 user properties.
    std::atomic<int> userProperties{-1};
};

}  // namespace

struct PayloadCase {
    const char* name;
    std::string payload;
    // Googletest prints a parameter through this function, giving the short name instead of the
    // object's raw bytes.
    friend void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.name; }
};

class PayloadTest : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(PayloadTest, TheSubscribeRunPrintsItOnceWithItsLengthAndTheTextBeforeAnyZeroByte)
{
    const std::string& payload = GetParam().payload;
    Broker broker(tlsBroker(kPassword));
    broker.start();
    Process run(subscribeRun(broker.caFile(), kPassword));
    // The message goes out with QoS 0 and is not retained, so the broker would drop it if it came
    // before the subscription.
    ASSERT_TRUE(run.out().waitFor(kSubscribed, 10s))
        << run.out().text();

    TempDir dir;
    std::vector<std::string> publish = {kMosquittoPub, "-h", "127.0.0.1", "-t", "test_topic"};
    if (payload.empty()) {
        publish.push_back("-n");  // a message without payload
    } else {
        // A zero byte would end a command-line argument early, so the payload travels in a file,
        // which has to exist until the publisher has finished.
        writeFile(dir.file("payload"), payload);
        publish.insert(publish.end(), {"-f", dir.file("payload")});
    }
    runOrThrow(publish);

    const std::string prefix = "mid=0,topic=test_topic,qos=0,retain=0,payloadlen=" +
                               std::to_string(payload.size()) + ",payload=";
    ASSERT_TRUE(run.out().waitForText(prefix, 10s)) << run.err().text();
    run.write("\n");
    expectOrderlyEnd(run, 5s);

    // Collected only after the run has ended, so a second copy printed late is counted too.
    const std::vector<std::string> printed = linesStartingWith(run, "mid=");
    ASSERT_EQ(printed.size(), 1u);
    // Without a zero byte find() returns npos and substr() keeps the whole payload. In the 31-byte
    // case the first zero is at index 14, so payloadlen says 31 while 14 bytes of text follow.
    EXPECT_TRUE(printed[0] == prefix + payload.substr(0, payload.find('\0')))
        << "printed " << printed[0].size() << " bytes";
    std::printf("figures: payload %s: sent=1 (%zu bytes) printed=%zu\n", GetParam().name,
                payload.size(), printed.size());
}

// The binary case passes its length, 31, because a string built from the bare literal would end at
// the first zero byte.
INSTANTIATE_TEST_SUITE_P(
    Kinds, PayloadTest,
    ::testing::Values(
        PayloadCase{"OneMebibyte", mebibyteOfText()},
        PayloadCase{"ZeroAndNonUtf8Bytes",
                    std::string("\xff\xfe caf\xe9 \xc3\x28 \xed\xa0\x80\0after the zero\0\xff", 31)},
        PayloadCase{"Empty", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UserPropertiesTest, AThousandOnOneMqtt5MessageAllArriveAndTheReportTakesTheFirstMatches)
{
    Broker broker;
    broker.start();
    StdoutCapture capture;
    PropertyCountingClient client;
    client.create("kel-thousand-properties");
    // Set before connect(), as the version is settled in the CONNECT packet and user properties
    // exist only in MQTT 5.
    mosquitto_int_option(client.m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    client.addSubscription(0, "props/topic");
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    mosquitto_loop_start(client.m_mosq);
    ASSERT_TRUE(capture.log().waitFor(kTag + "onSubscribe,mid=1,qos_count=1,granted_qos=1,", 5s));

    // The three reported names among 997 others, the serial twice.
    std::vector<std::string> publish = {kMosquittoPub, "-h", "127.0.0.1", "-V", "5", "-t",
                                        "props/topic", "-q", "1", "-m", "a thousand properties"};
    auto property = [&](const std::string& name, const std::string& value) {
        publish.insert(publish.end(), {"-D", "publish", "user-property", name, value});
    };
    // The reported names sit at the start, the middle and the end of the list, so a walk that
    // stops early misses one. The others are numbered fillers, such as name-1 with "value 7".
    for (int i = 0; i < 1000; ++i) {
        if (i == 0) {
            property("ResponseTopic", "nm/up/first");
        } else if (i == 500) {
            property("Type", "9527");
        } else if (i == 998) {
            property("SN", "1024");
        } else if (i == 999) {
            property("SN", "2048");
        } else {
            property("name-" + std::to_string(i), "value " + std::to_string(i * 7));
        }
    }
    runOrThrow(publish);
    const auto report = capture.log().waitFor("^nType=", 10s);
    ASSERT_TRUE(report) << capture.log().text();
    mosquitto_disconnect_v5(client.m_mosq, 0, nullptr);
    // Without force this waits for the loop thread to end, which it does only after the disconnect
    // above. The capture stops after that, so no callback is still printing.
    mosquitto_loop_stop(client.m_mosq, false);
    capture.stop();

    EXPECT_EQ(client.userProperties.load(), 1000);
    // 1024 is the first of the two SN values; 2048 here would mean that the later one had replaced
    // it.
    EXPECT_EQ(capture.log().texts().at(*report), "nType=9527,nSN=1024,strResponseTopic=nm/up/first");
    EXPECT_EQ(capture.log().count("^mid=\\d+,topic=props/topic,qos=1,retain=0,payloadlen=21,"
                                  "payload=a thousand properties$"),
              1u);
    EXPECT_EQ(capture.log().count("^nType="), 1u);
    std::printf("figures: 1000 user properties: sent=1000 arrived=%d reports=%zu\n",
                client.userProperties.load(), capture.log().count("^nType="));
}
