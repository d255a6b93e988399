// The wrapper as another program calls it: bad input to every set-up call,
// MQTT 5 sessions, and the calls on the handle, against a real broker.

#include "Broker.h"
#include "DriverRuns.h"
#include "Process.h"
#include "RecordingClient.h"
#include "TempDir.h"
#include <kelmosquitto/TlsFileCheck.h>
#include "Tools.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

using namespace testsupport;

namespace {

// Records the connect flags too: bit 0 is the broker's session-present.
class SessionClient : public RecordingClient {
public:
    // The base handler runs first, so "connect rc=..." is in the log before "flags ...". A test
    // that waited for the connect line must still wait for the flags line.
    void onConnect(int rc, int flags, const mosquitto_property* props) override
    {
        RecordingClient::onConnect(rc, flags, props);
        events.add("flags " + std::to_string(flags));
    }
};

// User plus system time of the whole process, so the library's own thread is counted along with
// the test's.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// mosquitto_sub under MQTT 5 on topic, printing "TOPIC PAYLOAD PROPERTIES".
ProcessOptions propertyWatcher(const std::string& topic)
{
    ProcessOptions options = foreignSubscriber({"-V", "5", "-F", "%t %p %P"});
    // Index 6 is where foreignSubscriber() puts the topic. A change to the order of its arguments
    // has to be followed here.
    options.argv[6] = topic;
    return options;
}

// Used as the suffix of parameterised test names, where GoogleTest does not accept characters such
// as the dot in "3.1.1".
std::string protocolName(int protocol)
{
    return protocol == MQTT_PROTOCOL_V5 ? "Mqtt5" : "Mqtt311";
}

}  // namespace

struct FilterCase {
    const char* name;
    std::string filter;
    int expected;
};

// The return code differs by fault: bytes that are not UTF-8 have their own, the rest share
// MOSQ_ERR_INVAL. 65536 is one more than a 16-bit length can hold. The explicit 16 is 11 + 1 + 4
// characters; without it the string would end at the zero byte and become the valid filter
// "valid/first".
const std::vector<FilterCase> kInvalidFilters = {
    {"Empty", "", MOSQ_ERR_INVAL},
    {"HashNotLast", "a/#/b", MOSQ_ERR_INVAL},
    {"PlusInsideALevel", "a/b+/c", MOSQ_ERR_INVAL},
    {"NotUtf8", "a/\xff/c", MOSQ_ERR_MALFORMED_UTF8},
    {"Over65535Bytes", std::string(65536, 'a'), MOSQ_ERR_INVAL},
    {"ZeroByteInside", std::string("valid/first\0rest", 16), MOSQ_ERR_INVAL},
};

// The parameter is the protocol version given to the library.
class InvalidFilterTest : public ::testing::TestWithParam<int> {};

// Under MQTT 3.1.1 an empty filter made the broker drop every connection at
// its re-issue; under MQTT 5 it sent DISCONNECT 129 and the client stayed away.
TEST_P(InvalidFilterTest, EachIsRefusedAndTheValidRecordsAreStillSubscribed)
{
    Broker broker;
    broker.start();
    RecordingClient client;
    client.create("kel-filters");
    // The option needs the handle that create() makes, and must be set before connect() because
    // the version is part of CONNECT.
    mosquitto_int_option(client.m_mosq, MOSQ_OPT_PROTOCOL_VERSION, GetParam());
    ASSERT_EQ(client.addSubscription(0, "valid/first"), MOSQ_ERR_SUCCESS);
    for (const FilterCase& invalid : kInvalidFilters) {
        // EXPECT lets the loop go on after a failure, so one run shows each filter that is wrongly
        // handled.
        EXPECT_EQ(client.addSubscription(0, invalid.filter), invalid.expected) << invalid.name;
    }
    ASSERT_EQ(client.addSubscription(0, "valid/+/last"), MOSQ_ERR_SUCCESS);
    using Records = std::vector<std::pair<int, std::string>>;
    // The refused filters were offered between the two valid ones, so this shows that none left a
    // record and that the order of the calls is kept.
    EXPECT_EQ(client.records(), (Records{{0, "valid/first"}, {0, "valid/+/last"}}));

    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    client.startLibraryLoop();
    // One SUBACK for each of the two records, whatever their message ids are.
    ASSERT_TRUE(client.events.waitForCount("^subscribe mid=\\d+ granted=1$", 2, 5s))
        << client.events.text() << broker.log().text();
    publishOnPlainPort("valid/first", "one");
    publishOnPlainPort("valid/x/last", "two");
    EXPECT_TRUE(client.events.waitFor("^message topic=valid/x/last payload=two$", 5s))
        << client.events.text();
    // "valid/first" has two levels and "valid/+/last" needs three, so only one subscription
    // matches and one copy is due.
    EXPECT_EQ(client.events.count("^message topic=valid/first payload=one$"), 1u);
    EXPECT_EQ(client.events.count("^disconnect "), 0u) << client.events.text();
    // A client that was dropped and came back would have a second line here, even if both messages
    // had arrived.
    EXPECT_EQ(broker.log().count("New client connected .* as kel-filters "), 1u)
        << broker.log().text();
}

INSTANTIATE_TEST_SUITE_P(Protocols, InvalidFilterTest,
                         ::testing::Values(MQTT_PROTOCOL_V311, MQTT_PROTOCOL_V5),
                         [](const auto& info) { return protocolName(info.param); });

TEST(SetUserPasswordTest, ARefusedUserNameSendsNoAnonymousLogin)
{
    // This broker lets anonymous clients in: a dropped result would go unseen.
    Broker broker;
    broker.start();
    RecordingClient client;
    client.create("kel-login");
    ASSERT_EQ(client.setUserPassword("root", "secret"), MOSQ_ERR_SUCCESS);
    EXPECT_EQ(client.setUserPassword("admin\xff", "secret"), MOSQ_ERR_MALFORMED_UTF8);
    // The lengths keep the zero bytes inside: "root", zero and "admin" are 10 bytes, "sec", zero
    // and "ret" are 7. Without them the strings would end at the zero and be the acceptable "root"
    // and "sec".
    EXPECT_EQ(client.setUserPassword(std::string("root\0admin", 10), "secret"), MOSQ_ERR_INVAL);
    EXPECT_EQ(client.setUserPassword("root", std::string("sec\0ret", 7)), MOSQ_ERR_INVAL);
    // CONNECT gives the password a 16-bit length, as the user name.
    EXPECT_EQ(client.setUserPassword("root", std::string(65536, 'p')), MOSQ_ERR_INVAL);
    EXPECT_EQ(client.setUserPassword(std::string(65536, 'u'), "secret"), MOSQ_ERR_INVAL);
    // Under MQTT 3.1.1 a password needs a user name.
    EXPECT_EQ(client.setUserPassword("", "secret"), MOSQ_ERR_INVAL);
    // Empty for both is no error: it stands for a login without credentials.
    EXPECT_EQ(client.setUserPassword("", ""), MOSQ_ERR_SUCCESS);
}

TEST(SubscribeRunLoginTest, ARefusedUserNameEndsTheRunBeforeItConnects)
{
    Broker broker(tlsBroker("482915"));
    broker.start();
    ProcessOptions options = subscribeRun(broker.caFile(), "482915");
    // Overwrites the last entry of the environment that subscribeRun() built, so this line depends
    // on the order of that list.
    options.environment.back() = {"KELMOSQUITTO_USERNAME", std::string("admin\xff")};
    // With no input to wait for, the driver gets past its pause prompt and exits by itself.
    options.input = StandardInput::DevNull;
    Process run(std::move(options));
    ASSERT_EQ(run.exitCode(10s), 0) << run.out().text();
    // The whole output is compared, so a line from a connection attempt would fail the test too.
    // The 18 is the value of MOSQ_ERR_MALFORMED_UTF8.
    const std::vector<std::string> expected = {
        kVersionLine,
        "startSubscribe",
        "setUserPassword ret=18,(" + std::string(mosquitto_strerror(MOSQ_ERR_MALFORMED_UTF8)) +
            "): KELMOSQUITTO_USERNAME is refused, not connecting",
        kPausePrompt,
    };
    EXPECT_EQ(run.out().texts(), expected);
    // An absent line cannot be waited for; the pause gives a late connection time to appear in the
    // broker's log.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(broker.log().count("New connection from"), 0u) << broker.log().text();
}

// The two delays go to setReconnectDelay(), and recorded is what reconnectDelay() must give back
// afterwards. PrintTo makes GoogleTest show the case's name instead of its bytes.
struct DelayCase {
    const char* name;
    friend void PrintTo(const DelayCase& c, std::ostream* os) { *os << c.name; }
    unsigned int delay;
    unsigned int delayMax;
    int recorded;
};

class ReconnectDelaySpinTest : public ::testing::TestWithParam<DelayCase> {};

// The library waits the smaller of the two, and a wait of 0 retried without
// pause: 96 % of a core with no broker.
TEST_P(ReconnectDelaySpinTest, TheLibrarysLoopWaitsWithNoBroker)
{
    RecordingClient client;
    client.create("kel-spin");
    ASSERT_EQ(client.setReconnectDelay(GetParam().delay, GetParam().delayMax, false),
              MOSQ_ERR_SUCCESS);
    // The values asked for are corrected: 0 and 0 are recorded as 1, while a delay of 2 with a
    // maximum of 0 stays 2.
    EXPECT_EQ(client.reconnectDelay(), GetParam().recorded);
    // With no listener on port 1885 the connection is refused, which the library reports as
    // MOSQ_ERR_ERRNO. The loop started below then goes on retrying.
    ASSERT_EQ(client.connect("127.0.0.1", 1885, 60, ""), MOSQ_ERR_ERRNO);
    const double before = cpuSeconds();
    client.startLibraryLoop();
    // Half-way between two retries: the library forgets a disconnect asked
    // for while its connect fails, and its thread would not end.
    std::this_thread::sleep_for(2500ms);
    const double used = cpuSeconds() - before;
    // 0.3 s in 2.5 s is 12 % of a core. A loop without pauses, at 96 %, would use about 2.4 s, so
    // the limit leaves room for a slow machine and still tells the two apart.
    EXPECT_LT(used, 0.3) << "CPU seconds in 2.5 s";
}

INSTANTIATE_TEST_SUITE_P(Delays, ReconnectDelaySpinTest,
                         ::testing::Values(DelayCase{"ZeroAndZero", 0, 0, 1},
                                           DelayCase{"MaximumBelowTheDelay", 2, 0, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CreateTwiceTest, TheSecondCallKeepsTheHandleAndSaysWhy)
{
    RecordingClient client;
    client.create("kel-first");
    mosquitto* first = client.m_mosq;
    ASSERT_NE(first, nullptr);
    client.create("kel-second");
    // The same pointer means that the settings made on the first handle are still in force. A
    // replaced handle would also leave copies such as first dangling.
    EXPECT_EQ(client.m_mosq, first);
    EXPECT_EQ(client.events.count("^log create: the client has a handle already, nothing changed$"),
              1u)
        << client.events.text();
    // Still the first client: its id is the one the broker sees.
    Broker broker;
    broker.start();
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    client.startLibraryLoop();
    EXPECT_TRUE(broker.log().waitFor("New client connected from .* as kel-first ", 5s))
        << broker.log().text();
}

namespace {

// Files of every kind, made from the TLS broker's own.
struct TlsFiles {
    // Only references are held, so the broker and the directory must outlive this object. Each
    // maker puts its file in the directory, or finds it there, and returns the path.
    const Broker& broker;
    const TempDir& dir;
    std::string empty() const
    {
        writeFile(dir.file("empty"), "");
        return dir.file("empty");
    }
    // The broker's own CA certificate in binary form: the content is good, but the PEM text is
    // missing.
    std::string derCertificate() const
    {
        runOrThrow({"/usr/bin/env", "openssl", "x509", "-in", broker.caFile(), "-outform", "DER",
                    "-out", dir.file("ca.der")});
        return dir.file("ca.der");
    }
    // The bytes include the beginning of a PEM header, so a file must not be accepted for that
    // alone.
    std::string randomBytes() const
    {
        writeFile(dir.file("random"), std::string("\x8f\x01\xfe-----BEGIN\x00\x7f", 14));
        return dir.file("random");
    }
};

}  // namespace

// One unusable file and the reason expected for it. make is a plain function pointer, so its
// lambdas can capture nothing; they reach the broker and the directory through their argument,
// because neither exists yet when the cases are registered.
struct TlsFileCase {
    const char* name;
    friend void PrintTo(const TlsFileCase& c, std::ostream* os) { *os << c.name; }
    tlsfile::Role role;  // the argument of setTls the file is given as
    tlsfile::Problem problem;
    std::string (*make)(const TlsFiles& files);
};

class SetTlsFileTest : public ::testing::TestWithParam<TlsFileCase> {};

TEST_P(SetTlsFileTest, AFileThatCannotServeIsRefusedAndLeavesTlsOff)
{
    BrokerConfig config;
    config.tls = true;
    config.requireClientCertificate = true;
    config.clientKeyPassword = "key-secret";  // the key is checked without it
    Broker broker(config);
    broker.start();
    TempDir dir;
    const std::string path = GetParam().make(TlsFiles{broker, dir});
    // setTls() answers MOSQ_ERR_INVAL for each of these files, so the exact reason is checked here
    // on its own.
    EXPECT_EQ(tlsfile::check(path, GetParam().role), GetParam().problem);

    // Start from three good files, then replace the one that the role names: the conditional
    // expression yields the variable itself, so it can be assigned to. For Role::Certificate only
    // certFile becomes path, and a refusal can then come from no other file.
    std::string caFile = broker.caFile();
    std::string certFile = broker.clientCertificate();
    std::string keyFile = broker.clientKey();
    (GetParam().role == tlsfile::Role::CaCertificates ? caFile
     : GetParam().role == tlsfile::Role::Certificate  ? certFile
                                                       : keyFile) = path;
    RecordingClient client;
    client.create("kel-tls-files");
    // TLS was on: a failed call must not leave the earlier files in force.
    ASSERT_EQ(client.setTls(broker.caFile(), broker.clientCertificate(), broker.clientKey(),
                            config.clientKeyPassword),
              MOSQ_ERR_SUCCESS);
    // Same password and two unchanged files as in the call that succeeded just before, so the
    // replaced file alone decides the result.
    EXPECT_EQ(client.setTls(caFile, certFile, keyFile, config.clientKeyPassword), MOSQ_ERR_INVAL);
    // Plain MQTT works, so no TLS handshake was tried.
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    client.startLibraryLoop();
    EXPECT_TRUE(client.events.waitFor("^connect rc=0$", 5s)) << client.events.text();
}

// /dev/null can be opened and reads as empty, yet NotRegularFile is expected and not
// NoCertificate: the kind of file is judged before its content. CaIsAKey, CertificateIsAKey and
// KeyIsACertificate are sound files given as the wrong argument.
INSTANTIATE_TEST_SUITE_P(
    Files, SetTlsFileTest,
    ::testing::Values(
        TlsFileCase{"CaDirectory", tlsfile::Role::CaCertificates, tlsfile::Problem::NotRegularFile,
                    [](const TlsFiles& f) { return f.dir.path(); }},
        TlsFileCase{"CaDevNull", tlsfile::Role::CaCertificates, tlsfile::Problem::NotRegularFile,
                    [](const TlsFiles&) { return std::string("/dev/null"); }},
        TlsFileCase{"CaMissing", tlsfile::Role::CaCertificates, tlsfile::Problem::Unreadable,
                    [](const TlsFiles& f) { return f.dir.file("missing.crt"); }},
        TlsFileCase{"CaEmpty", tlsfile::Role::CaCertificates, tlsfile::Problem::NoCertificate,
                    [](const TlsFiles& f) { return f.empty(); }},
        TlsFileCase{"CaInDer", tlsfile::Role::CaCertificates, tlsfile::Problem::NoCertificate,
                    [](const TlsFiles& f) { return f.derCertificate(); }},
        TlsFileCase{"CaIsAKey", tlsfile::Role::CaCertificates, tlsfile::Problem::NoCertificate,
                    [](const TlsFiles& f) { return f.broker.clientKey(); }},
        TlsFileCase{"CertificateIsAKey", tlsfile::Role::Certificate,
                    tlsfile::Problem::NoCertificate,
                    [](const TlsFiles& f) { return f.broker.clientKey(); }},
        TlsFileCase{"CertificateOfRandomBytes", tlsfile::Role::Certificate,
                    tlsfile::Problem::NoCertificate,
                    [](const TlsFiles& f) { return f.randomBytes(); }},
        TlsFileCase{"KeyIsACertificate", tlsfile::Role::PrivateKey, tlsfile::Problem::NoPrivateKey,
                    [](const TlsFiles& f) { return f.broker.clientCertificate(); }},
        TlsFileCase{"KeyDirectory", tlsfile::Role::PrivateKey, tlsfile::Problem::NotRegularFile,
                    [](const TlsFiles& f) { return f.dir.path(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Without callerExpiry no property is passed to connect(), which is not the same as passing 0.
// sessionPresent is the flag expected at the second connection; the first always expects 0.
struct SessionCase {
    const char* name;
    friend void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }
    int protocol;
    std::optional<uint32_t> callerExpiry;  // a Session Expiry Interval of the caller's
    int sessionPresent;
};

class SessionTest : public ::testing::TestWithParam<SessionCase> {};

// A QoS 1 message published while the client is away reaches it after the
// reconnect exactly when the broker kept its session.
TEST_P(SessionTest, AFixedClientIdKeepsItsSessionAcrossADisconnect)
{
    Broker broker;
    broker.start();
    SessionClient client;
    client.create("kel-session");
    // Set before connect(), as the version decides how the session's lifetime is expressed: by the
    // clean session flag in 3.1.1, by an expiry interval in MQTT 5.
    mosquitto_int_option(client.m_mosq, MOSQ_OPT_PROTOCOL_VERSION, GetParam().protocol);
    ASSERT_EQ(client.addSubscription(0, "session/topic"), MOSQ_ERR_SUCCESS);
    mosquitto_property* props = nullptr;
    if (GetParam().callerExpiry) {
        mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                     *GetParam().callerExpiry);
    }
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, "", props), MOSQ_ERR_SUCCESS);
    // The list is freed before the reconnect() further down, so the wrapper must not rely on the
    // caller's pointer after connect() returns. With no expiry given props is still null, which
    // the library accepts.
    mosquitto_property_free_all(&props);
    client.startLibraryLoop();
    ASSERT_TRUE(client.events.waitFor("^subscribe mid=1 granted=1$", 5s)) << client.events.text();
    // No wait is needed: the handlers run one after another on the loop's thread, so the flags
    // line was added before the SUBACK was handled.
    EXPECT_EQ(client.events.count("^flags 0$"), 1u);

    ASSERT_EQ(client.disconnect(), MOSQ_ERR_SUCCESS);
    ASSERT_TRUE(client.events.waitFor("^disconnect rc=0 props=null$", 5s));
    // With false the call waits for the thread to end by itself, which it does only because
    // disconnect() came first. The loop has to be stopped here so that it can be started again
    // after reconnect().
    mosquitto_loop_stop(client.m_mosq, false);
    // At QoS 1 mosquitto_pub exits after the broker's acknowledgement, and runOrThrow() waits for
    // that exit. The message is therefore at the broker before the client comes back.
    runOrThrow({kMosquittoPub, "-h", "127.0.0.1", "-p", std::to_string(kPlainPort), "-q", "1",
                "-t", "session/topic", "-m", "while away"});

    ASSERT_EQ(client.reconnect(), MOSQ_ERR_SUCCESS);
    client.startLibraryLoop();
    // The event log covers both connections, so the second connect line is the one to wait for.
    ASSERT_TRUE(client.events.waitForCount("^connect rc=0$", 2, 5s)) << client.events.text();
    // The handler adds its flags line after the connect line, on the loop's thread.
    const std::string flags = "^flags " + std::to_string(GetParam().sessionPresent) + "$";
    // The first connection already added "flags 0". If 0 is expected again the count must reach 2,
    // or the old line would satisfy the wait; "flags 1" can only come from the second connection,
    // so 1 is enough.
    EXPECT_TRUE(client.events.waitForCount(flags, GetParam().sessionPresent == 1 ? 1 : 2, 5s))
        << client.events.text();
    if (GetParam().sessionPresent == 1) {
        EXPECT_TRUE(client.events.waitFor("^message topic=session/topic payload=while away$", 5s))
            << client.events.text() << broker.log().text();
    } else {
        // Time for a message that should not come; checking at once would pass even if it were on
        // its way.
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(client.events.count("^message "), 0u) << client.events.text();
    }
}

// MQTT 5 ends a session at the disconnect when CONNECT has no expiry interval, so the second case
// holds only if the wrapper adds one. In the third the caller's own 0 must win over it, and the
// session is gone.
INSTANTIATE_TEST_SUITE_P(
    Sessions, SessionTest,
    ::testing::Values(SessionCase{"Mqtt311", MQTT_PROTOCOL_V311, std::nullopt, 1},
                      SessionCase{"Mqtt5", MQTT_PROTOCOL_V5, std::nullopt, 1},
                      SessionCase{"Mqtt5CallersExpiryWins", MQTT_PROTOCOL_V5, 0u, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConnectPropertiesTest, APropertyThatConnectDoesNotCarryIsRefused)
{
    RecordingClient client;
    client.create("kel-connect-props");
    mosquitto_int_option(client.m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_property* props = nullptr;
    // A response topic is a valid MQTT 5 property, but it belongs to a PUBLISH or a will and not
    // to CONNECT.
    mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, "not/for/connect");
    EXPECT_EQ(client.connect("127.0.0.1", kPlainPort, 20, "", props), MOSQ_ERR_PROTOCOL);
    mosquitto_property_free_all(&props);
    // Refused before the library took any argument, as connect() says.
    EXPECT_EQ(client.keepalive(), 60);
    // The refusal is reported through the handler as well as by the return value, with 2 for
    // MOSQ_ERR_PROTOCOL, although there was no connection to lose.
    EXPECT_EQ(client.events.count("^disconnect rc=2 props=null$"), 1u);
}

TEST(ConnectArgumentsTest, AZeroByteInTheHostOrBindAddressIsRefusedAndReported)
{
    RecordingClient client;
    client.create("kel-connect-zero");
    // The length 11 is nine characters, the zero byte and the "x". Cut at the zero, the host would
    // be a good address and the call would go ahead.
    EXPECT_EQ(client.connect(std::string("127.0.0.1\0x", 11), kPlainPort, 60, ""), MOSQ_ERR_INVAL);
    EXPECT_EQ(client.connect("127.0.0.1", kPlainPort, 60, std::string("127.0.0.1\0x", 11)),
              MOSQ_ERR_INVAL);
    // One report for each refused call; 3 is MOSQ_ERR_INVAL.
    EXPECT_EQ(client.events.count("^disconnect rc=3 props=null$"), 2u);
    EXPECT_EQ(client.keepalive(), 60);
}

TEST(PublishTest, ReachesAPeerWithItsBytesAndProperties)
{
    Broker broker;
    broker.start();
    Process watcher(propertyWatcher("publish/topic"));
    // Publishing has to wait for this line, or the watcher could miss the first message.
    ASSERT_TRUE(broker.log().waitFor("\tpublish/topic \\(QoS 0\\)$", 5s));

    RecordingClient client;
    client.create("kel-publish");
    mosquitto_int_option(client.m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    client.startLibraryLoop();
    ASSERT_TRUE(client.events.waitFor("^connect rc=0$", 5s));

    // 13 characters, a zero byte and "cut" make 17. If the topic were cut at the zero, "x" would
    // reach the watcher first and the check of its first line below would fail.
    EXPECT_EQ(client.publish(std::string("publish/topic\0cut", 17), "x"), MOSQ_ERR_INVAL);
    mosquitto_property* props = nullptr;
    mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "Type", "7");
    int mid = 0;
    EXPECT_EQ(client.publish("publish/topic", "two words", 1, false, props, &mid),
              MOSQ_ERR_SUCCESS);
    mosquitto_property_free_all(&props);
    // The library numbers messages from 1, so a mid still at 0 would mean that it was never filled
    // in.
    EXPECT_GT(mid, 0);
    // A payload with a zero byte goes out whole.
    EXPECT_EQ(client.publish("publish/topic", std::string_view("a\0b", 3)), MOSQ_ERR_SUCCESS);
    ASSERT_TRUE(watcher.out().waitForCount("^publish/topic ", 2, 5s)) << watcher.out().text();
    EXPECT_EQ(watcher.out().texts().at(0), "publish/topic two words Type:7");
    // The length is 13 + 1 + 3 + 1 = 18. The last space comes from the watcher's format, which
    // puts one before the properties even when there are none.
    EXPECT_EQ(watcher.out().texts().at(1), std::string("publish/topic a\0b ", 18));
}

// MOSQ_ERR_NO_CONN from a QoS 1 publish is no loss: the library keeps the
// message and sends it once the connection is back.
TEST(PublishTest, AQos1MessageRefusedWhileTheBrokerIsDownArrivesAfterTheReconnect)
{
    BrokerConfig config;
    config.persistent = true;  // the peer's subscription outlives the stop
    Broker broker(config);
    broker.start();
    // -c with a fixed id asks for a session that lasts, and -q 1 makes the broker queue for it.
    // Both are needed for the watcher to get a message that arrives before it has reconnected.
    ProcessOptions watcherOptions = foreignSubscriber({"-c", "-i", "kel-queue-watcher", "-q", "1"});
    watcherOptions.argv[6] = "queue/topic";
    Process watcher(std::move(watcherOptions));
    ASSERT_TRUE(broker.log().waitFor("\tqueue/topic \\(QoS 1\\)$", 5s)) << broker.log().text();

    RecordingClient client;
    client.create("kel-queue");
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    client.startLibraryLoop();
    ASSERT_TRUE(client.events.waitFor("^connect rc=0$", 5s));
    broker.stop();
    // Either code may come, depending on how the library notices the broken connection: 7 is a
    // lost connection, 14 an error from the system.
    ASSERT_TRUE(client.events.waitFor("^disconnect rc=(7|14) props=null$", 5s))
        << client.events.text();
    EXPECT_EQ(client.publish("queue/topic", "kept", 1), MOSQ_ERR_NO_CONN);
    // The same Broker object keeps its directory, so the new process finds the stored session of
    // the watcher. The wait that follows is long because both clients have to reconnect first.
    broker.start();
    EXPECT_TRUE(watcher.out().waitFor("^queue/topic kept$", 15s))
        << watcher.out().text() << broker.log().text();
}

// libmosquitto takes such a will, and the broker then drops every CONNECT.
TEST(SetWillTest, AWillThatNoBrokerTakesIsRefusedAndTheClientStillConnects)
{
    Broker broker;
    broker.start();
    RecordingClient client;
    client.create("kel-will-refused");
    // QoS goes from 0 to 2, so 3 and -1 are the nearest values outside on each side. A will is
    // published, so its topic can be neither empty nor a wildcard filter.
    EXPECT_EQ(client.setWill("will/topic", "gone", 3), MOSQ_ERR_INVAL);
    EXPECT_EQ(client.setWill("will/topic", "gone", -1), MOSQ_ERR_INVAL);
    EXPECT_EQ(client.setWill("", "gone"), MOSQ_ERR_INVAL);
    EXPECT_EQ(client.setWill("will/+", "gone"), MOSQ_ERR_INVAL);
    // A refused will that had still reached the library would show here, as the broker would not
    // accept the connection.
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    client.startLibraryLoop();
    EXPECT_TRUE(client.events.waitFor("^connect rc=0$", 5s)) << client.events.text()
                                                             << broker.log().text();
}

class SetWillTest : public ::testing::TestWithParam<int> {};

TEST_P(SetWillTest, TheWillReachesAPeerWithThePropertiesItsProtocolCarries)
{
    Broker broker;
    broker.start();
    Process watcher(propertyWatcher("will/topic"));
    ASSERT_TRUE(broker.log().waitFor("\twill/topic \\(QoS 0\\)$", 5s));

    RecordingClient client;
    client.create("kel-will");
    mosquitto_int_option(client.m_mosq, MOSQ_OPT_PROTOCOL_VERSION, GetParam());
    mosquitto_property* props = nullptr;
    mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "SN", "1024");
    // 10 characters, a zero byte and "cut" make 14; the length keeps the zero from ending the
    // topic early.
    EXPECT_EQ(client.setWill(std::string("will/topic\0cut", 14), "gone", 0, false, props),
              MOSQ_ERR_INVAL);
    // The will travels inside CONNECT, so it has to be set before connect().
    ASSERT_EQ(client.setWill("will/topic", "gone", 0, false, props), MOSQ_ERR_SUCCESS);
    mosquitto_property_free_all(&props);  // still the caller's
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    client.startLibraryLoop();
    ASSERT_TRUE(client.events.waitFor("^connect rc=0$", 5s));
    // The connection breaks without a DISCONNECT.
    shutdown(mosquitto_socket(client.m_mosq), SHUT_RDWR);
    ASSERT_TRUE(watcher.out().waitFor("^will/topic ", 5s)) << broker.log().text();
    // MQTT 3.1.1 has no properties: the user property is accepted by setWill() but not delivered,
    // and the line ends with the space that the watcher's format puts before an empty list.
    EXPECT_EQ(watcher.out().texts().at(0),
              GetParam() == MQTT_PROTOCOL_V5 ? "will/topic gone SN:1024" : "will/topic gone ");
}

INSTANTIATE_TEST_SUITE_P(Protocols, SetWillTest,
                         ::testing::Values(MQTT_PROTOCOL_V311, MQTT_PROTOCOL_V5),
                         [](const auto& info) { return protocolName(info.param); });
