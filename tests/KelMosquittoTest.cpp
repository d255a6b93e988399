#include "Broker.h"
#include "DriverRuns.h"
#include "RecordingClient.h"
#include "Tools.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

// Client log lines are recorded with a "log " prefix. The pattern names no topic, so a count of
// its matches is the number of SUBSCRIBE packets sent so far.
const std::string kSendingSubscribe = "^log Client \\S+ sending SUBSCRIBE";

// Lines of the client's log up to its first "connect" event.
std::vector<std::string> eventsBeforeConnect(const RecordingClient& client)
{
    std::vector<std::string> before;
    for (const std::string& line : client.events.texts()) {
        // rfind with position 0 tests for a prefix. The return code is left out, so a refused
        // "connect rc=5" ends the search as well as an accepted one. Without a connect line the
        // whole log is returned.
        if (line.rfind("connect ", 0) == 0) {
            break;
        }
        before.push_back(line);
    }
    return before;
}

// Passes each log line on to the wrapper's default handler when asked to.
class LogForwardingClient : public RecordingClient {
public:
    explicit LogForwardingClient(bool forward) : m_bForward(forward) {}
    void onLog(int level, const char* str) override
    {
        // Recording comes first, so a line is in events even if the default handler then turns the
        // library's logging off.
        RecordingClient::onLog(level, str);
        if (m_bForward) {
            // The qualified name calls the wrapper's own handler directly; an unqualified call
            // would come back to this override without end.
            KelMosquitto::onLog(level, str);
        }
    }

private:
    bool m_bForward;
};

}  // namespace

struct CreateCase {
    const char* name;
    std::string clientId;
    std::string brokerSees;  // pattern of the broker's "New client connected" line
    // GoogleTest finds this function by argument-dependent lookup and prints the case's name in
    // place of the raw bytes of the struct.
    friend void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.name; }
};

class CreateTest : public ::testing::TestWithParam<CreateCase> {};

TEST_P(CreateTest, ClientIdAndCleanSessionReachTheBroker)
{
    Broker broker;
    broker.start();
    RecordingClient client;
    client.create(GetParam().clientId);
    // create() reports failure by leaving the handle null, so the test stops here and does not go
    // on with a client that cannot connect.
    ASSERT_NE(client.m_mosq, nullptr);
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    client.startLibraryLoop();
    ASSERT_TRUE(client.events.waitFor("^connect rc=0$", 5s));
    EXPECT_TRUE(broker.log().waitFor(GetParam().brokerSees, 5s)) << broker.log().text();
}

// The broker logs protocol, clean session and keep-alive in brackets. The empty id must give c1,
// because the broker then makes up an id and no session can be found again; the named id must give
// c0, which keeps the session. The 60 handed to connect() comes back as k60.
INSTANTIATE_TEST_SUITE_P(
    ClientIds, CreateTest,
    ::testing::Values(
        CreateCase{"Empty", "", "New client connected from .* as auto-\\S+ \\(p2, c1, k60\\)"},
        CreateCase{"Named", "kel-named", "New client connected from .* as kel-named \\(p2, c0, k60\\)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The bytes 0xff and 0xfe cannot occur in UTF-8, so mosquitto_new refuses the id. Later calls must
// then return an error or a fixed value instead of handing the null handle to the library.
TEST(CreateTest, RefusedClientIdLeavesNoHandleAndNothingCrashes)
{
    RecordingClient client;
    client.create("\xff\xfe not UTF-8");
    EXPECT_EQ(client.m_mosq, nullptr);
    EXPECT_EQ(client.events.count("^log create: mosquitto_new failed \\(invalid client id\\)$"), 1u);
    EXPECT_EQ(client.setTls("/nonexistent", "", "", ""), MOSQ_ERR_INVAL);
    EXPECT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_INVAL);
    EXPECT_EQ(client.disconnect(), MOSQ_ERR_INVAL);
    // MOSQ_ERR_INVAL is 3. Both connect() and disconnect() have failed by now, yet together they
    // may leave a single disconnect event.
    EXPECT_EQ(client.events.count("^disconnect rc=3 props=null$"), 1u);
    EXPECT_EQ(client.reconnectDelay(), 15);
}

TEST(RegistryTest, ReissuesRecordsInOrderAndKeepsTheirLatestMids)
{
    Broker broker;
    broker.start();
    RecordingClient client;
    client.create("kel-registry");
    // The 0 is a placeholder for the message id. It is replaced when the subscribe goes out, which
    // is why records() shows 1 and 2 further down.
    client.addSubscription(0, "first/topic");
    client.addSubscription(0, "second/topic");
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    client.startLibraryLoop();
    ASSERT_TRUE(client.events.waitFor("^connect rc=0$", 5s));
    ASSERT_TRUE(client.events.waitFor("^subscribe mid=2 granted=1$", 5s));

    // Both subscribes go out from the connect callback, before onConnect, in order.
    const std::vector<std::string> before = eventsBeforeConnect(client);
    // The lines before the connect event also hold the library's messages about other packets, so
    // the SUBSCRIBE lines are picked out before they are counted.
    std::vector<std::string> sent;
    for (const std::string& line : before) {
        if (line.find("sending SUBSCRIBE") != std::string::npos) {
            sent.push_back(line);
        }
    }
    ASSERT_EQ(sent.size(), 2u) << client.events.text();
    EXPECT_NE(sent[0].find("Mid: 1, Topic: first/topic, QoS: 1, Options: 0x00"), std::string::npos);
    EXPECT_NE(sent[1].find("Mid: 2, Topic: second/topic, QoS: 1, Options: 0x00"), std::string::npos);
    using Records = std::vector<std::pair<int, std::string>>;
    EXPECT_EQ(client.records(), (Records{{1, "first/topic"}, {2, "second/topic"}}));

    // A successful waitFor yields a position in the log, so comparing the two positions shows the
    // order in which the broker took the subscriptions.
    const auto first = broker.log().waitFor("^\\S+: \tfirst/topic \\(QoS 1\\)$", 5s);
    const auto second = broker.log().waitFor("^\\S+: \tsecond/topic \\(QoS 1\\)$", 5s);
    ASSERT_TRUE(first && second) << broker.log().text();
    EXPECT_LT(*first, *second);

    publishOnPlainPort("second/topic", "before restart");
    EXPECT_TRUE(client.events.waitFor("^message topic=second/topic payload=before restart$", 5s));

    // After a lost connection the library reconnects and the registry is re-issued.
    broker.kill();
    // Lost (7), or a failed write (14) when the library meets the closed socket writing.
    ASSERT_TRUE(client.events.waitFor("^disconnect rc=(7|14) props=null$", 5s));
    broker.start();
    // Mid 4 can only come from the second connection: the handle keeps counting across a
    // reconnect, so the two records go out again as 3 and 4. Waiting for "connect rc=0" would not
    // do, since the first connection has already left such a line. The longer limit leaves room
    // for the library's reconnect delay.
    ASSERT_TRUE(client.events.waitFor("^subscribe mid=4 granted=1$", 10s)) << client.events.text();
    EXPECT_EQ(client.records(), (Records{{3, "first/topic"}, {4, "second/topic"}}));
    publishOnPlainPort("first/topic", "after restart");
    EXPECT_TRUE(client.events.waitFor("^message topic=first/topic payload=after restart$", 5s));
}

TEST(RegistryTest, ClearedRegistryReissuesNothing)
{
    Broker broker;
    broker.start();
    RecordingClient client;
    client.create("kel-cleared");
    client.addSubscription(0, "cleared/topic");
    client.clearSubscriptions();
    EXPECT_TRUE(client.records().empty());
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    client.startLibraryLoop();
    ASSERT_TRUE(client.events.waitFor("^connect rc=0$", 5s));
    // Counting right after the connect event is enough, because re-issued subscribes go out before
    // onConnect and would already be in the log.
    EXPECT_EQ(client.events.count(kSendingSubscribe), 0u) << client.events.text();
}

TEST(RegistryTest, DisconnectEmptiesTheRegistryBeforeTheNextConnect)
{
    Broker broker;
    broker.start();
    RecordingClient client;
    client.create("kel-disconnect");
    client.addSubscription(0, "gone/topic");
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    client.startLibraryLoop();
    // Waiting for the broker's answer makes sure that the first connection has sent its one
    // subscribe, which the count at the end relies on.
    ASSERT_TRUE(client.events.waitFor("^subscribe mid=1 granted=1$", 5s));

    EXPECT_EQ(client.disconnect(), MOSQ_ERR_SUCCESS);
    EXPECT_TRUE(client.records().empty());
    const auto disconnected = client.events.waitFor("^disconnect rc=0 props=null$", 5s);
    ASSERT_TRUE(disconnected);

    // The library's thread ends after a requested disconnect.
    mosquitto_loop_stop(client.m_mosq, false);
    // The old loop thread must be joined before this point, as the library does not start a second
    // thread while it still holds one. reconnect() reuses the host and port of the earlier
    // connect().
    ASSERT_EQ(client.reconnect(), MOSQ_ERR_SUCCESS);
    client.startLibraryLoop();
    // The search starts at the disconnect event. From the start of the log it would match the
    // first connection's line and return before the second one is up.
    const auto reconnected = client.events.waitFor("^connect rc=0$", 5s, *disconnected);
    ASSERT_TRUE(reconnected);
    // The one match belongs to the first connection. A second would mean that disconnect() had
    // left the record in place.
    EXPECT_EQ(client.events.count(kSendingSubscribe), 1u) << client.events.text();
}

TEST(RegistryTest, RefusedConnectStillReissuesTheRegistry)
{
    BrokerConfig config;
    // The client sets no user or password, so the broker answers CONNACK with code 5, not
    // authorised. connect() still returns success, because that answer arrives later through the
    // callback.
    config.plainNeedsPassword = true;
    Broker broker(config);
    broker.start();
    RecordingClient client;
    client.create("kel-refused");
    client.addSubscription(0, "refused/topic");
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    client.startLibraryLoop();
    ASSERT_TRUE(client.events.waitFor("^connect rc=5$", 5s));
    const std::vector<std::string> before = eventsBeforeConnect(client);
    ASSERT_FALSE(before.empty());
    // The subscribe must be the very last line before the connect event, which shows that it is
    // sent from the connect callback whatever the return code. The check for an empty list above
    // keeps back() valid.
    EXPECT_NE(before.back().find("sending SUBSCRIBE (Mid: 1, Topic: refused/topic"),
              std::string::npos)
        << client.events.text();
    EXPECT_EQ(client.records().at(0).first, 1);
}

TEST(ActiveFlagTest, DisconnectAndReconnectMarkTheClientActiveBeforeAskingTheLibrary)
{
    // No network loop runs, so no callback can change the flag back.
    RecordingClient client;
    client.create("kel-active");
    client.addSubscription(0, "idle/topic");
    // Lowered by hand so that the check after the call can see the call raise it; the same is done
    // again before reconnect().
    client.m_bActive.exchange(false);
    // The client was never connected, so the library answers MOSQ_ERR_NO_CONN. The registry must
    // be emptied and the flag raised all the same.
    EXPECT_EQ(client.disconnect(), MOSQ_ERR_NO_CONN);
    EXPECT_TRUE(client.m_bActive.load());
    EXPECT_TRUE(client.records().empty());
    client.m_bActive.exchange(false);
    EXPECT_NE(client.reconnect(), MOSQ_ERR_SUCCESS);
    EXPECT_TRUE(client.m_bActive.load());
    EXPECT_FALSE(client.m_bConnected.load());
    // Unlike a failed connect(), a failed disconnect() or reconnect() here is told by its return
    // code alone and leaves no event.
    EXPECT_EQ(client.events.count("^disconnect "), 0u);
}

struct ConnectCase {
    const char* name;
    int port;
    int expected;
    friend void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }
};

class ConnectTest : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(ConnectTest, ReturnsTheCodeAndReportsAFailureOnce)
{
    Broker broker;
    broker.start();
    RecordingClient client;
    client.create("kel-connect");
    const int rc = client.connect("127.0.0.1", GetParam().port, 60, "");
    EXPECT_EQ(rc, GetParam().expected);
    if (GetParam().expected == MOSQ_ERR_SUCCESS) {
        EXPECT_EQ(client.events.count("^disconnect"), 0u);
        EXPECT_TRUE(client.m_bActive.load());
    } else {
        // Reported on this thread before connect returns.
        EXPECT_EQ(client.events.count("^disconnect rc=" + std::to_string(rc) + " props=null$"), 1u);
        // The wider pattern catches a second report under another code, which the exact pattern
        // above would miss.
        EXPECT_EQ(client.events.count("^disconnect"), 1u);
        EXPECT_FALSE(client.m_bActive.load());
    }
}

// Port 1885 must have no listener, so that the connection is refused and the system error comes
// back as MOSQ_ERR_ERRNO. 70000 is above 65535, the highest port there is, so it is rejected as an
// argument.
INSTANTIATE_TEST_SUITE_P(Ports, ConnectTest,
                         ::testing::Values(ConnectCase{"Listening", kPlainPort, MOSQ_ERR_SUCCESS},
                                           ConnectCase{"NothingListening", 1885, MOSQ_ERR_ERRNO},
                                           ConnectCase{"InvalidPort", 70000, MOSQ_ERR_INVAL}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PasswordCase {
    const char* name;
    std::string password;
    // The capacity told to the callback, which may be smaller than the real buffer but must not
    // exceed its 8 bytes.
    int size;
    int expected;
    std::string bufferAfter;  // the 8-byte buffer, filled with 'X' before
    friend void PrintTo(const PasswordCase& c, std::ostream* os) { *os << c.name; }
};

class PasswordCallbackTest : public ::testing::TestWithParam<PasswordCase> {};

TEST_P(PasswordCallbackTest, CopiesThePasswordWithoutTerminatorWhenItFits)
{
    KelMosquitto client;
    client.create("kel-password");
    ASSERT_NE(client.m_mosq, nullptr);
    // The CA file does not exist, so the return code is left unchecked. The cases that expect 6
    // bytes show that the password is kept even though setting up TLS fails.
    client.setTls("/nonexistent-ca.crt", "", "", GetParam().password);
    char buffer[8];
    std::memset(buffer, 'X', sizeof buffer);
    // The handle goes in as the callback's user data, and from it the callback must find the
    // client and its password. The result is the password's length, or 0 when nothing was copied.
    EXPECT_EQ(KelMosquitto::passwordCallback(buffer, GetParam().size, 0, client.m_mosq),
              GetParam().expected);
    // Built with an explicit length, so that zero bytes and the untouched X bytes are compared
    // too.
    EXPECT_EQ(std::string(buffer, sizeof buffer), GetParam().bufferAfter);
}

// "secret" has 6 bytes. With size 6 it just fits and the two X after it survive, which shows that
// no terminator is written; with size 5 the result is 0 and the buffer stays as it was, not cut
// short. For the value with a zero byte inside, the result is the full length 5, and the bytes
// from the zero on come out as zeros.
INSTANTIATE_TEST_SUITE_P(
    Sizes, PasswordCallbackTest,
    ::testing::Values(PasswordCase{"ExactFit", "secret", 6, 6, "secretXX"},
                      PasswordCase{"RoomToSpare", "secret", 8, 6, "secretXX"},
                      PasswordCase{"OneByteShort", "secret", 5, 0, "XXXXXXXX"},
                      PasswordCase{"Empty", "", 8, 0, "XXXXXXXX"},
                      PasswordCase{"ZeroByteInside", std::string("ab\0cd", 5), 8, 5,
                                   std::string("ab\0\0\0XXX", 8)}),
    [](const auto& info) { return std::string(info.param.name); });

struct KeyPasswordCase {
    const char* name;
    std::string keyPassword;
    int connectResult;
    friend void PrintTo(const KeyPasswordCase& c, std::ostream* os) { *os << c.name; }
};

class KeyPasswordTest : public ::testing::TestWithParam<KeyPasswordCase> {};

TEST_P(KeyPasswordTest, TheTlsLayerGetsTheKeyPasswordThroughTheCallback)
{
    BrokerConfig config;
    config.tls = true;
    // The broker demands a client certificate, so the client has to load its encrypted private
    // key, and that is what makes the TLS library ask for the password.
    config.requireClientCertificate = true;
    config.clientKeyPassword = "key-secret";
    Broker broker(config);
    broker.start();

    RecordingClient client;
    client.create("kel-keypassword");
    // Succeeds in both cases: the key is not decrypted yet, and a wrong password shows up only in
    // connect().
    ASSERT_EQ(client.setTls(broker.caFile(), broker.clientCertificate(), broker.clientKey(),
                            GetParam().keyPassword),
              MOSQ_ERR_SUCCESS);
    client.setUserPassword(config.user, config.password);
    ASSERT_EQ(client.connect("127.0.0.1", kTlsPort, 60, ""), GetParam().connectResult);
    if (GetParam().connectResult == MOSQ_ERR_SUCCESS) {
        client.startLibraryLoop();
        EXPECT_TRUE(client.events.waitFor("^connect rc=0$", 5s)) << client.events.text();
    } else {
        // MOSQ_ERR_TLS is 8. No loop is needed here, since the failure is reported before
        // connect() returns.
        EXPECT_EQ(client.events.count("^disconnect rc=8 props=null$"), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Passwords, KeyPasswordTest,
    ::testing::Values(KeyPasswordCase{"Right", "key-secret", MOSQ_ERR_SUCCESS},
                      KeyPasswordCase{"Wrong", "not-the-key", MOSQ_ERR_TLS}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SetTlsTest, MissingCaFileIsReportedAndLeavesTlsOff)
{
    KelMosquitto client;
    client.create("kel-missing-ca");
    EXPECT_EQ(client.setTls("/nonexistent/ca.crt", "", "", ""), MOSQ_ERR_INVAL);
    // With no CA named at all the library has nothing to check the broker against and refuses this
    // too.
    EXPECT_EQ(client.setTls("", "", "", ""), MOSQ_ERR_INVAL);
}

TEST(ReconnectDelayTest, ReportsWhatTheLibraryHolds)
{
    KelMosquitto noHandle;
    // Without a handle there is no library value to read, so a fixed 15 is reported.
    EXPECT_EQ(noHandle.reconnectDelay(), 15);

    KelMosquitto client;
    client.create("kel-delay");
    EXPECT_EQ(client.reconnectDelay(), 1);  // the library's default
    ASSERT_EQ(client.setReconnectDelay(7, 30, true), MOSQ_ERR_SUCCESS);
    EXPECT_EQ(client.reconnectDelay(), 7);
    ASSERT_EQ(client.setReconnectDelay(0, 15, false), MOSQ_ERR_SUCCESS);
    EXPECT_EQ(client.reconnectDelay(), 1);  // the library turns 0 into 1
    // Not a negative number, which would skip the loop thread's countdown.
    ASSERT_EQ(client.setReconnectDelay(UINT_MAX, UINT_MAX, false), MOSQ_ERR_SUCCESS);
    // UINT_MAX is 4294967295, which would turn into -1 in a 32-bit int. The value is therefore
    // capped at 2147483647.
    EXPECT_EQ(client.reconnectDelay(), INT32_MAX);
}

// The recorded keep-alive is the one the library sends, checked through the
// broker's log of each CONNECT. libmosquitto 2.0.11 makes up a client id for
// MQTT 3.1 and stores the keep-alive; one out of range is refused unstored.
TEST(KeepaliveTest, TheRecordedKeepaliveIsTheOneTheLibrarySends)
{
    Broker broker;
    broker.start();
    RecordingClient client;
    client.create("");
    mosquitto_int_option(client.m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V31);
    // No loop runs in this test. connect() sends the CONNECT packet itself, and the checks need
    // just the broker's log and the recorded value.
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 20, ""), MOSQ_ERR_SUCCESS);
    EXPECT_EQ(client.keepalive(), 20);
    ASSERT_TRUE(broker.log().waitFor("New client connected .* \\(p1, c1, k20\\)", 5s))
        << broker.log().text();
    // 3 is below the library's smallest accepted keep-alive of 5. The record must stay at 20, the
    // value that the next reconnect() sends.
    EXPECT_EQ(client.connect("127.0.0.1", kPlainPort, 3, ""), MOSQ_ERR_INVAL);
    EXPECT_EQ(client.keepalive(), 20);

    ASSERT_EQ(client.reconnect(), MOSQ_ERR_SUCCESS);
    // The line of the first connection is still in the log, so a second match is needed to prove
    // the reconnect.
    EXPECT_TRUE(broker.log().waitForCount("New client connected .* \\(p1, c1, k20\\)", 2, 5s))
        << broker.log().text();

    // Keep-alive 0 goes out as the longest one, which the loop can wait for.
    mosquitto_int_option(client.m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 0, ""), MOSQ_ERR_SUCCESS);
    EXPECT_EQ(client.keepalive(), 65535);
    EXPECT_TRUE(broker.log().waitFor("New client connected .* \\(p2, c1, k65535\\)", 5s))
        << broker.log().text();
}

struct LookupCase {
    const char* name;
    std::string lookFor;
    // Empty when the lookup must find nothing, which differs from finding a property whose value
    // is an empty string.
    std::optional<std::string> value;
    friend void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }
};

class FindUserPropertyTest : public ::testing::TestWithParam<LookupCase> {
protected:
    // The list opens with a content type whose value is "Type", so a lookup that ignored the kind
    // of property would trip over it. "Type" then appears twice as a user property, and the first
    // of the two has to win.
    void SetUp() override
    {
        // Other kinds of property around and between the user properties.
        mosquitto_property_add_string(&m_props, MQTT_PROP_CONTENT_TYPE, "Type");
        mosquitto_property_add_string_pair(&m_props, MQTT_PROP_USER_PROPERTY, "Type", "first");
        mosquitto_property_add_int32(&m_props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, 60);
        mosquitto_property_add_string_pair(&m_props, MQTT_PROP_USER_PROPERTY, "Type", "second");
        mosquitto_property_add_string_pair(&m_props, MQTT_PROP_USER_PROPERTY, "TypeX", "longer");
        mosquitto_property_add_string(&m_props, MQTT_PROP_RESPONSE_TOPIC, "response/topic");
        mosquitto_property_add_string_pair(&m_props, MQTT_PROP_USER_PROPERTY, "RESPONSETOPIC", "upper");
        mosquitto_property_add_string_pair(&m_props, MQTT_PROP_USER_PROPERTY, "", "unnamed");
    }
    void TearDown() override { mosquitto_property_free_all(&m_props); }

    // Has to start as null: the first add call creates the list and stores its head here.
    mosquitto_property* m_props = nullptr;
};

TEST_P(FindUserPropertyTest, MatchesNamesExactlyAndTakesTheFirst)
{
    const std::optional<UserProperty> found =
        KelMosquitto::findUserProperty(m_props, GetParam().lookFor);
    // Stops the test on a mismatch, so that both optionals hold a value wherever the code below
    // reads them.
    ASSERT_EQ(found.has_value(), GetParam().value.has_value());
    if (found) {
        EXPECT_EQ(found->name, GetParam().lookFor);
        EXPECT_EQ(found->value, *GetParam().value);
    }
}

// "Typ" and "TypeXY" catch a comparison that stops at the end of the shorter name, "TYPE" one that
// ignores case. The empty name is a legal one and must match its own entry, not stand for "no
// name".
INSTANTIATE_TEST_SUITE_P(
    Names, FindUserPropertyTest,
    ::testing::Values(LookupCase{"FirstOfDuplicates", "Type", "first"},
                      LookupCase{"LaterEntry", "TypeX", "longer"},
                      LookupCase{"OtherCase", "TYPE", std::nullopt},
                      LookupCase{"Prefix", "Typ", std::nullopt},
                      LookupCase{"Extension", "TypeXY", std::nullopt},
                      LookupCase{"CaseOfResponseTopic", "ResponseTopic", std::nullopt},
                      LookupCase{"UpperCaseName", "RESPONSETOPIC", "upper"},
                      LookupCase{"EmptyName", "", "unnamed"},
                      LookupCase{"OnlyNonUserProperty", "response/topic", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FindUserPropertyNullTest, NullListFindsNothing)
{
    EXPECT_FALSE(KelMosquitto::findUserProperty(nullptr, "Type").has_value());
}

struct LogCase {
    const char* name;
    bool reachDefault;
    std::size_t publishLines;
    friend void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }
};

class LogCallbackTest : public ::testing::TestWithParam<LogCase> {};

// Once the default handler has run, nobody listens, and the library stops
// formatting a log line per received message; an override hears them all.
TEST_P(LogCallbackTest, TheLibraryLogsEveryPacketUntilTheDefaultHandlerRuns)
{
    Broker broker;
    broker.start();
    LogForwardingClient client(GetParam().reachDefault);
    client.create("kel-log");
    client.addSubscription(0, "log/topic");
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    client.startLibraryLoop();
    // The subscription must be confirmed before anything is published, or the broker could drop
    // the first message for want of a subscriber.
    ASSERT_TRUE(client.events.waitFor("^subscribe mid=1 granted=1$", 5s)) << client.events.text();
    publishOnPlainPort("log/topic", "one");
    publishOnPlainPort("log/topic", "two");
    ASSERT_TRUE(client.events.waitFor("^message topic=log/topic payload=two$", 5s))
        << client.events.text();
    // Both messages arrive in either case, so a difference in the next count lies in the logging
    // and not in the delivery.
    EXPECT_EQ(client.events.count("^message "), 2u);
    EXPECT_EQ(client.events.count("^log Client \\S+ received PUBLISH"), GetParam().publishLines)
        << client.events.text();
    // The log lines of the connect itself came before the default could see one.
    EXPECT_EQ(client.events.count("^log Client \\S+ sending CONNECT"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Handlers, LogCallbackTest,
                         ::testing::Values(LogCase{"Overridden", false, 2},
                                           LogCase{"DefaultReached", true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// srand(42) and the first rand() it gives; a real initialisation of
// libmosquitto seeds rand() anew, and a counted, nested one does not.
int seededFirst()
{
    std::srand(42);
    const int first = std::rand();
    // Seeding again puts rand() back at the start of its sequence. The caller's next rand() gives
    // the returned value again unless something has seeded in between.
    std::srand(42);
    return first;
}

}  // namespace

// A client initialises the library for as long as it has a handle, counted
// with the program's own mosquitto_lib_init calls, so that neither a program
// without them nor one with them is left uninitialised or cleaned up early.
TEST(LibraryInitTest, AClientHoldsTheLibrarysInitialisationWhileItHasAHandle)
{
    // The test main holds one count; given back for this test's length.
    mosquitto_lib_cleanup();
    int first = seededFirst();
    {
        KelMosquitto client;
        // The library's count runs like this: 0 after the cleanup above, 1 here with a real
        // initialisation, 2 with the second client and 1 after its end, 2 and 1 again for the
        // nested init and cleanup, 0 when this client ends, and 1 after the last init.
        client.create("");
        EXPECT_NE(std::rand(), first) << "create() did not initialise the library";
        first = seededFirst();
        {
            KelMosquitto second;
            second.create("");
            EXPECT_EQ(std::rand(), first) << "a second client initialised it again";
        }
        // The first client still holds its count: a program's init nests.
        first = seededFirst();
        mosquitto_lib_init();
        EXPECT_EQ(std::rand(), first) << "the second client's end cleaned the library up";
        // Balances the nested init, so that the client's own count is the last one and its end
        // brings the total to 0.
        mosquitto_lib_cleanup();
    }
    // No client left: the next init is a real one again. It also gives the
    // test main its count back.
    first = seededFirst();
    mosquitto_lib_init();
    EXPECT_NE(std::rand(), first) << "a client's end did not give its count back";
}
