/*
 * Pins down the exact text that the client's handlers print. Handlers are called directly on a
 * client without a connection, printedBy collects their output, and tables of cases compare it
 * line by line, from plain callbacks to error texts, payload limits and user properties. The last
 * test sends a real message through a broker, to show that properties reach the same report over
 * MQTT 5 and not over 3.1.1. Expected pointers are formatted at run time, so a property list or
 * message has to stay alive and unmoved until its line has been compared.
 */
#include "Broker.h"
#include <kelmosquitto/ErrorText.h>
#include <kelmosquitto/MyKelMosquitto.h>
#include "StdoutCapture.h"
#include "SubscribeRun.h"
#include "Tools.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

using Lines = std::vector<std::string>;

// What the handler calls in call print, line by line.
Lines printedBy(const std::function<void(MyKelMosquitto&)>& call)
{
    // The client is built before the capture starts and destroyed after it has stopped, so the
    // result holds what the call printed and nothing from construction or destruction. Stopping
    // first also completes the log before it is read.
    MyKelMosquitto client;
    StdoutCapture capture;
    call(client);
    capture.stop();
    return capture.log().texts();
}

std::string pointerText(const void* pointer)
{
    // 32 bytes are ample: a 64-bit pointer needs "0x", 16 digits and a terminator. A null pointer
    // comes out as "(nil)" with glibc, the form used in the expected lines.
    char text[32];
    std::snprintf(text, sizeof text, "%p", pointer);
    return text;
}

// A property list made with the library's own functions.
class Properties {
public:
    Properties() = default;
    // The object owns the list, so a copy would free the same nodes a second time. That is why the
    // test cases fill it through a reference.
    Properties(const Properties&) = delete;
    Properties& operator=(const Properties&) = delete;
    ~Properties() { mosquitto_property_free_all(&m_list); }

    // Adds to the end of the list and returns the object, so calls can be chained. The order of
    // the calls is the order in the list, which matters when a name occurs twice.
    Properties& user(const std::string& name, const std::string& value)
    {
        mosquitto_property_add_string_pair(&m_list, MQTT_PROP_USER_PROPERTY, name.c_str(),
                                           value.c_str());
        return *this;
    }
    Properties& contentType(const std::string& value)
    {
        mosquitto_property_add_string(&m_list, MQTT_PROP_CONTENT_TYPE, value.c_str());
        return *this;
    }
    // The library's add functions need the address of the head pointer, because the first property
    // replaces the null in it.
    mosquitto_property** address() { return &m_list; }
    const mosquitto_property* list() const { return m_list; }

private:
    mosquitto_property* m_list = nullptr;
};

}  // namespace

// A row pairs a handler call with the one line it has to print. Since the call is a function
// object, handlers with different parameters fit in one table.
struct FormatCase {
    const char* name;
    std::function<void(MyKelMosquitto&)> call;
    std::string line;
    friend void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }
};

class HandlerFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(HandlerFormatTest, PrintsExactlyOneTaggedLine)
{
    // Compares whole vectors, so a missing line, an additional one or a changed character fails.
    EXPECT_EQ(printedBy(GetParam().call), Lines{GetParam().line});
}

// At namespace scope so that the lambda in the table can use it without a capture and it outlives
// the call.
const int kGrantedOne[] = {1};

// In the disconnect rows one code is looked up in two tables: 7 is an unknown connect return code
// but a lost connection as an error. For 19 the library has no text of its own, so the name from
// errorText appears. With a qos_count of 0 the null array must not be read, and "none" is printed.
INSTANTIATE_TEST_SUITE_P(
    Handlers, HandlerFormatTest,
    ::testing::Values(
        FormatCase{"Connect", [](MyKelMosquitto& c) { c.onConnect(0, 1, nullptr); },
                   "[Mosquitto] onConnect,rc=0,flags=1,props=(nil)"},
        FormatCase{"DisconnectLost", [](MyKelMosquitto& c) { c.onDisconnect(7, nullptr); },
                   "[Mosquitto] onDisconnect,rc=7,error=Connection Refused: unknown reason.,"
                   "[The connection was lost.],props=(nil)"},
        FormatCase{"DisconnectKeepaliveNamed",
                   [](MyKelMosquitto& c) { c.onDisconnect(MOSQ_ERR_KEEPALIVE, nullptr); },
                   "[Mosquitto] onDisconnect,rc=19,error=Connection Refused: unknown reason.,"
                   "[keep-alive timeout],props=(nil)"},
        FormatCase{"DisconnectRefused", [](MyKelMosquitto& c) { c.onDisconnect(5, nullptr); },
                   "[Mosquitto] onDisconnect,rc=5,error=Connection Refused: not authorised.,"
                   "[The connection was refused.],props=(nil)"},
        FormatCase{"Publish", [](MyKelMosquitto& c) { c.onPublish(3, 16, nullptr); },
                   "[Mosquitto] onPublish,mid=3,reason_code=16,props=(nil)"},
        FormatCase{"SubscribeGranted",
                   [](MyKelMosquitto& c) { c.onSubscribe(4, 1, kGrantedOne, nullptr); },
                   "[Mosquitto] onSubscribe,mid=4,qos_count=1,granted_qos=1,props=(nil)"},
        FormatCase{"SubscribeNothingGranted",
                   [](MyKelMosquitto& c) { c.onSubscribe(4, 0, nullptr, nullptr); },
                   "[Mosquitto] onSubscribe,mid=4,qos_count=0,granted_qos=none,props=(nil)"},
        FormatCase{"Unsubscribe", [](MyKelMosquitto& c) { c.onUnsubscribe(5, nullptr); },
                   "[Mosquitto] onUnsubscribe,mid=5,props=(nil)"},
        FormatCase{"Log", [](MyKelMosquitto& c) { c.onLog(16, "Client x sending PINGREQ"); },
                   "[Mosquitto] onLog,level=16,str=Client x sending PINGREQ"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ErrorTextCase {
    int code;
    const char* text;
    friend void PrintTo(const ErrorTextCase& c, std::ostream* os) { *os << c.code; }
};

class ErrorTextTest : public ::testing::TestWithParam<ErrorTextCase> {};

// Names only where the library says "Unknown error."; its own texts stay.
TEST_P(ErrorTextTest, GivesTheLibrarysTextOrTheCodesName)
{
    // Compares characters and not addresses, so it makes no difference which table a text comes
    // from.
    EXPECT_STREQ(errorText(GetParam().code), GetParam().text);
}

// Both directions are covered: codes without a library text get a name, and codes with one keep
// it. MOSQ_ERR_UNKNOWN and the undefined 999 stay at "Unknown error.".
INSTANTIATE_TEST_SUITE_P(
    Codes, ErrorTextTest,
    ::testing::Values(ErrorTextCase{MOSQ_ERR_PLUGIN_DEFER, "plugin deferred"},
                      ErrorTextCase{MOSQ_ERR_KEEPALIVE, "keep-alive timeout"},
                      ErrorTextCase{MOSQ_ERR_LOOKUP, "lookup failed"},
                      ErrorTextCase{MOSQ_ERR_MALFORMED_PACKET, "malformed packet"},
                      ErrorTextCase{MOSQ_ERR_TIMEOUT, "timeout"},
                      ErrorTextCase{MOSQ_ERR_RETAIN_NOT_SUPPORTED, "retain not supported"},
                      ErrorTextCase{MOSQ_ERR_TOPIC_ALIAS_INVALID, "invalid topic alias"},
                      ErrorTextCase{MOSQ_ERR_ADMINISTRATIVE_ACTION, "administrative action"},
                      ErrorTextCase{MOSQ_ERR_ALREADY_EXISTS, "already exists"},
                      ErrorTextCase{MOSQ_ERR_NO_CONN, "The client is not currently connected."},
                      ErrorTextCase{MOSQ_ERR_CONN_LOST, "The connection was lost."},
                      ErrorTextCase{MOSQ_ERR_UNKNOWN, "Unknown error."},
                      ErrorTextCase{999, "Unknown error."}),
    [](const auto& info) {
        // Instance names have to be unique and alphanumeric. Codes from 100 on share the name
        // "NoCode", so the table has room for one such row.
        return info.param.code < 100 ? "Code" + std::to_string(info.param.code) : "NoCode";
    });

TEST(HandlerFormatTest, PropertyPointerIsPrinted)
{
    Properties props;
    props.contentType("text/plain");
    // The same list is used for the call and for the expected text, so the printed address has to
    // be the pointer that was handed in, not that of a copy.
    EXPECT_EQ(printedBy([&](MyKelMosquitto& c) { c.onConnect(0, 0, props.list()); }),
              Lines{"[Mosquitto] onConnect,rc=0,flags=0,props=" + pointerText(props.list())});
}

// The length is kept apart from the payload because MQTT payloads carry no terminator and may
// contain zero bytes.
struct MessageCase {
    const char* name;
    const char* payload;
    int payloadlen;
    std::string line;
    friend void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }
};

class MessageLineTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(MessageLineTest, PrintsThePayloadAsBoundedText)
{
    // Zeroed first, so fields that are not set below have known values. The casts are needed
    // because the library's struct has no const members.
    mosquitto_message message{};
    char topic[] = "a/b";
    message.mid = 7;
    message.topic = topic;
    message.payload = const_cast<char*>(GetParam().payload);
    message.payloadlen = GetParam().payloadlen;
    message.qos = 1;
    message.retain = true;
    // Two lines are expected: the tagged one with the pointers, then the message's fields. Null
    // properties add no third line.
    EXPECT_EQ(printedBy([&](MyKelMosquitto& c) { c.onMessage(&message, nullptr); }),
              (Lines{"[Mosquitto] onMessage,message=" + pointerText(&message) + ",props=(nil)",
                     GetParam().line}));
}

// The length is an upper bound for the text: "abcdef" with 3 prints "abc". A zero byte ends it
// sooner: "ab\0cd" with 5 prints "ab", while payloadlen still shows 5. A null payload of length 0
// prints as empty.
INSTANTIATE_TEST_SUITE_P(
    Payloads, MessageLineTest,
    ::testing::Values(
        MessageCase{"Text", "hello", 5,
                    "mid=7,topic=a/b,qos=1,retain=1,payloadlen=5,payload=hello"},
        MessageCase{"NoTerminator", "abcdef", 3,
                    "mid=7,topic=a/b,qos=1,retain=1,payloadlen=3,payload=abc"},
        MessageCase{"ZeroByteInside", "ab\0cd", 5,
                    "mid=7,topic=a/b,qos=1,retain=1,payloadlen=5,payload=ab"},
        MessageCase{"NoPayload", nullptr, 0,
                    "mid=7,topic=a/b,qos=1,retain=1,payloadlen=0,payload="}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a message there are no fields to print, so the second line is left out entirely.
TEST(MessageLineTest, NullMessageAndNoPropertiesPrintOnlyTheTaggedLine)
{
    EXPECT_EQ(printedBy([](MyKelMosquitto& c) { c.onMessage(nullptr, nullptr); }),
              Lines{"[Mosquitto] onMessage,message=(nil),props=(nil)"});
}

// The per-message lines are formatted without printf; printf with the
// original formats is the reference, at the edges of every field and past
// the formatter's inline buffer.
std::string printfLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string printfLine(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    char* text = nullptr;
    // Allocates a buffer of the size the text needs, so the reference has no length limit of its
    // own. The buffer belongs to this function and is released once it has been copied.
    const int length = vasprintf(&text, format, arguments);
    va_end(arguments);
    std::string line(text, static_cast<std::size_t>(length > 0 ? length : 0));
    std::free(text);
    return line.substr(0, line.size() - 1);  // without its newline
}

TEST(MessageLineTest, FieldsPrintAsPrintfWouldAtTheirEdges)
{
    // Serves as topic, payload and log text. With 700 characters in each field, the longest
    // message line exceeds 1400.
    const std::string longText(700, 'y');
    char topic[] = "t";
    struct Edge {
        int mid;
        int qos;
        const char* topic;
        const char* payload;
        int payloadlen;
    } const edges[] = {
        {INT_MIN, -1, topic, "abc", -1},            // negative length: no bound
        {INT_MAX, 2, nullptr, "abc", 2},            // no topic
        {-7, 0, longText.c_str(), longText.c_str(), 700},  // past the inline buffer
    };
    // Each edge is printed by the handler and by printf from the same values. A negative precision
    // counts as none in printf, so length -1 prints all of "abc", while length 2 prints "ab". A
    // null topic is expected as empty text.
    for (const Edge& edge : edges) {
        mosquitto_message message{};
        message.mid = edge.mid;
        message.qos = edge.qos;
        message.topic = const_cast<char*>(edge.topic);
        message.payload = const_cast<char*>(edge.payload);
        message.payloadlen = edge.payloadlen;
        const Lines expected{
            printfLine("[Mosquitto] onMessage,message=%p,props=%p\n",
                       static_cast<const void*>(&message), nullptr),
            printfLine("mid=%d,topic=%s,qos=%d,retain=%d,payloadlen=%d,payload=%.*s\n",
                       edge.mid, edge.topic != nullptr ? edge.topic : "", edge.qos, 0,
                       edge.payloadlen, edge.payloadlen, edge.payload)};
        EXPECT_EQ(printedBy([&](MyKelMosquitto& c) { c.onMessage(&message, nullptr); }),
                  expected)
            << "mid " << edge.mid;
    }
    // Null and empty text have to give the same line, ending right after "str=". INT_MIN tests the
    // one number whose magnitude doesn't fit in an int.
    const char* const logTexts[] = {nullptr, "", longText.c_str()};
    for (const char* text : logTexts) {
        EXPECT_EQ(printedBy([&](MyKelMosquitto& c) { c.onLog(INT_MIN, text); }),
                  Lines{printfLine("[Mosquitto] onLog,level=%d,str=%s\n", INT_MIN,
                                   text != nullptr ? text : "")});
    }
}

struct ReportCase {
    const char* name;
    std::function<void(Properties&)> build;
    std::string report;
    friend void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }
};

class PropertyReportTest : public ::testing::TestWithParam<ReportCase> {};

// The message is null on purpose, so the report directly follows the tagged line and depends on
// the properties alone.
TEST_P(PropertyReportTest, ReportsTypeSerialAndResponseTopic)
{
    Properties props;
    GetParam().build(props);
    ASSERT_NE(props.list(), nullptr);
    const Lines lines = printedBy([&](MyKelMosquitto& c) { c.onMessage(nullptr, props.list()); });
    EXPECT_EQ(lines, (Lines{"[Mosquitto] onMessage,message=(nil),props=" +
                                pointerText(props.list()),
                            GetParam().report}));
}

// Names have to match exactly, in letter case and in length, and the first of two equal names
// wins. Numbers are read in base 10 up to the first character that doesn't fit: "12abc" gives 12,
// "0x1A" gives 0, and leading blanks and a minus sign are accepted. Values beyond 64 bits stop at
// the limits, so "99999999999999999999" gives 9223372036854775807. A missing name gives 0 or empty
// text.
INSTANTIATE_TEST_SUITE_P(
    Values, PropertyReportTest,
    ::testing::Values(
        ReportCase{"AllThree",
                   [](Properties& p) {
                       p.user("ResponseTopic", "nm/up/x").user("SN", "1024").user("Type", "9527");
                   },
                   "nType=9527,nSN=1024,strResponseTopic=nm/up/x"},
        ReportCase{"NoneOfThem", [](Properties& p) { p.contentType("x").user("Other", "1"); },
                   "nType=0,nSN=0,strResponseTopic="},
        ReportCase{"FirstOfTwoSerials", [](Properties& p) { p.user("SN", "1").user("SN", "2"); },
                   "nType=0,nSN=1,strResponseTopic="},
        ReportCase{"DigitsThenLetters", [](Properties& p) { p.user("Type", "12abc"); },
                   "nType=12,nSN=0,strResponseTopic="},
        ReportCase{"LetterFirst", [](Properties& p) { p.user("Type", "a12"); },
                   "nType=0,nSN=0,strResponseTopic="},
        ReportCase{"EmptyValue", [](Properties& p) { p.user("Type", ""); },
                   "nType=0,nSN=0,strResponseTopic="},
        ReportCase{"BlanksAndMinus", [](Properties& p) { p.user("Type", "  -42"); },
                   "nType=-42,nSN=0,strResponseTopic="},
        ReportCase{"HexadecimalPrefix", [](Properties& p) { p.user("Type", "0x1A"); },
                   "nType=0,nSN=0,strResponseTopic="},
        ReportCase{"AboveRange", [](Properties& p) { p.user("SN", "99999999999999999999"); },
                   "nType=0,nSN=9223372036854775807,strResponseTopic="},
        ReportCase{"BelowRange", [](Properties& p) { p.user("SN", "-99999999999999999999"); },
                   "nType=0,nSN=-9223372036854775808,strResponseTopic="},
        ReportCase{"OtherLetterCase",
                   [](Properties& p) {
                       p.user("TYPE", "1").user("type", "2").user("RESPONSETOPIC", "a")
                           .user("responseTopic", "b");
                   },
                   "nType=0,nSN=0,strResponseTopic="},
        ReportCase{"LongerName", [](Properties& p) { p.user("TypeX", "5").user("SNs", "6"); },
                   "nType=0,nSN=0,strResponseTopic="},
        // The will of the subscribe run: of its upper-case names only SN matches.
        ReportCase{"SubscribeRunWill",
                   [](Properties& p) {
                       addUserProperty(p.address(), "TYPE", 9527);
                       addUserProperty(p.address(), "SN", 1024);
                       p.user("RESPONSETOPIC", "nm/up/nms-nmc/abcd");
                   },
                   "nType=0,nSN=1024,strResponseTopic="}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers the sign and a value above 32 bits, both without grouping characters. The texts are read
// back through findUserProperty, so writing and finding are tested together.
TEST(AddUserPropertyTest, WritesPlainDecimalText)
{
    Properties props;
    addUserProperty(props.address(), "Neg", -1234567);
    addUserProperty(props.address(), "Big", 1234567890123);
    EXPECT_EQ(KelMosquitto::findUserProperty(props.list(), "Neg")->value, "-1234567");
    EXPECT_EQ(KelMosquitto::findUserProperty(props.list(), "Big")->value, "1234567890123");
}

struct ProtocolCase {
    const char* name;
    int protocol;
    bool reported;
    friend void PrintTo(const ProtocolCase& c, std::ostream* os) { *os << c.name; }
};

class ReceivedMessageTest : public ::testing::TestWithParam<ProtocolCase> {};

// The publisher uses MQTT 5 in both cases and only the subscriber's version changes, so any
// difference in the output comes from the receiving side.
TEST_P(ReceivedMessageTest, UserPropertiesOfAPeerAreReportedOnlyOverMqtt5)
{
    Broker broker;
    broker.start();
    StdoutCapture capture;
    {
        MyKelMosquitto client;
        client.create("kel-logging");
        // Set between create and connect: it needs the handle, and the version is fixed by the
        // CONNECT packet.
        mosquitto_int_option(client.m_mosq, MOSQ_OPT_PROTOCOL_VERSION, GetParam().protocol);
        client.addSubscription(0, "report/topic");
        ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
        // Runs the library's own thread instead of startThread, so no lines of the loop routine
        // mix with the handler's output.
        mosquitto_loop_start(client.m_mosq);
        // The message is not retained, so publishing before the subscription is granted would lose
        // it.
        ASSERT_TRUE(capture.log().waitFor(
            "^\\[Mosquitto\\] onSubscribe,mid=1,qos_count=1,granted_qos=1,props=", 5s));

        runOrThrow({kMosquittoPub, "-h", "127.0.0.1", "-V", "5", "-t", "report/topic", "-q", "1",
                    "-m", "peer says hi", "-D", "publish", "user-property", "Type", "42", "-D",
                    "publish", "user-property", "SN", "-7", "-D", "publish", "user-property",
                    "ResponseTopic", "reply/here"});
        const auto message = capture.log().waitFor(
            "^mid=\\d+,topic=report/topic,qos=1,retain=0,payloadlen=12,payload=peer says hi$", 5s);
        ASSERT_TRUE(message);
        // The handler prints its tagged line directly before the field line, so the properties
        // pointer is found one index earlier.
        const std::string tagged = capture.log().texts().at(*message - 1);
        if (GetParam().reported) {
            EXPECT_TRUE(capture.log().waitFor("^nType=42,nSN=-7,strResponseTopic=reply/here$", 5s,
                                              *message));
            EXPECT_EQ(tagged.find("props=(nil)"), std::string::npos) << tagged;
        } else {
            EXPECT_NE(tagged.find("props=(nil)"), std::string::npos) << tagged;
        }
        // Has to come before the loop is stopped: without force, mosquitto_loop_stop waits for the
        // library's thread, which ends only after a disconnect.
        client.disconnect();
        mosquitto_loop_stop(client.m_mosq, false);
    }
    // Counted after the client is gone, so no later report can follow. For 3.1.1 this is the proof
    // that none was printed.
    EXPECT_EQ(capture.log().count("^nType="), GetParam().reported ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Protocols, ReceivedMessageTest,
                         ::testing::Values(ProtocolCase{"Mqtt5", MQTT_PROTOCOL_V5, true},
                                           ProtocolCase{"Mqtt311", MQTT_PROTOCOL_V311, false}),
                         [](const auto& info) { return std::string(info.param.name); });
