/*
 * Runs the driver's subscribe mode as a child process and judges it by its output, the broker's
 * log and its exit. The usual path is to start a broker, start the run with a CA file, wait for a
 * line that proves the state reached, publish or break something, then write a newline as the key
 * and expect an orderly end. Driver, broker and watcher are separate processes, so each step must
 * wait for the line that shows the previous one is done. One test uses the client inside the test
 * process instead, and the last looks at the driver's environment.
 */
#include "Broker.h"
#include "DriverRuns.h"
#include "Process.h"
#include "ProcessTable.h"
#include "ProcessTree.h"
#include "SubscribeRun.h"
#include "TempDir.h"
#include "Tools.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

const std::string kPassword = "pw-8c31f7e2";

// Only the output collected so far is searched, so this belongs after the run has ended.
void expectPasswordNeverShown(const Process& run)
{
    EXPECT_EQ(run.out().text().find(kPassword), std::string::npos);
    EXPECT_EQ(run.err().text().find(kPassword), std::string::npos);
}

// The run's own lines: without the library's log and the loop thread's lines.
std::vector<std::string> runLines(const Process& run)
{
    // The library's log and the loop thread print at moments that vary between runs. With their
    // lines taken out, the rest has a fixed order and tests can use indexes, such as 1 for
    // "startSubscribe".
    std::vector<std::string> result;
    for (const std::string& line : run.out().texts()) {
        if (line.find("onLog,") == std::string::npos && line.find("routine,") == std::string::npos) {
            result.push_back(line);
        }
    }
    return result;
}

}  // namespace

TEST(SubscribeRunTest, PrintsAPeersMessageOverTlsAndStopsInOrderOnAKey)
{
    Broker broker(tlsBroker(kPassword));
    broker.start();
    Process run(subscribeRun(broker.caFile(), kPassword));
    ASSERT_TRUE(run.out().waitFor(kSubscribed, 10s))
        << run.out().text() << broker.log().text();
    // A wait of 0s accepts only what is already in the log. That is enough here, because the
    // broker accepts a client before it can confirm its subscription. In the pattern, c0 means a
    // session that is not clean and k60 a keepalive of 60 seconds.
    EXPECT_TRUE(broker.log().waitFor("New client connected from 127.0.0.1:\\d+ as "
                                     "vorlix_subscribe_0 \\(p2, c0, k60, u'root'\\)",
                                     0s))
        << broker.log().text();
    EXPECT_TRUE(broker.log().waitFor("New connection from 127.0.0.1:\\d+ on port 1884", 0s));

    publishOnPlainPort("test_topic", "hello over tls");
    const auto message = run.out().waitFor(messageLine("hello over tls"), 5s);
    ASSERT_TRUE(message) << run.out().text();
    const std::string tagged = run.out().texts().at(*message - 1);
    EXPECT_EQ(tagged.rfind("[Mosquitto] onMessage,message=0x", 0), 0u) << tagged;
    EXPECT_NE(tagged.find(",props=(nil)"), std::string::npos) << tagged;

    run.write("\n");
    expectOrderlyEnd(run, 5s);

    const std::vector<std::string> lines = runLines(run);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "startSubscribe");
    EXPECT_EQ(lines[2], "[Mosquitto] startThread,pHandle=(nil)");
    // Each call must report success exactly once, so a hidden retry of loopStart or subscribe
    // would fail here.
    EXPECT_EQ(run.out().count("^loopStart ret=0,\\(No error.\\)$"), 1u);
    EXPECT_EQ(run.out().count("^subscribe ret=0,\\(No error.\\)$"), 1u);
    EXPECT_EQ(run.out().count(kTag + "onConnect,rc=0,flags=0,props=\\(nil\\)$"), 1u);
    EXPECT_EQ(run.out().count("^nType="), 0u);
    // With a live broker the stop must finish without a single pass of the watchdog.
    EXPECT_EQ(run.out().count(kWatchdog), 0u);
    expectPasswordNeverShown(run);
}

TEST(SubscribeRunTest, TheRecordedSubscriptionWorksAgainAfterTheBrokerRestarts)
{
    Broker broker(tlsBroker(kPassword));
    broker.start();
    Process run(subscribeRun(broker.caFile(), kPassword));
    ASSERT_TRUE(run.out().waitFor(kTag + "onConnect,rc=0,", 10s)) << run.out().text();
    ASSERT_TRUE(run.out().waitFor(kTag + "onSubscribe,", 5s));

    broker.kill();
    // Lost while reading (7), or while writing the re-issued subscribe that
    // was still queued when the broker died (14, broken pipe).
    const auto lost = run.out().waitFor(kTag + "onDisconnect,rc=(7|14),", 5s);
    ASSERT_TRUE(lost) << run.out().text();
    broker.start();
    // The run's reconnect delay is 15 seconds.
    const auto again = run.out().waitFor(kTag + "onConnect,rc=0,", 25s, *lost);
    ASSERT_TRUE(again) << run.out().text();
    // Searching from the loss leaves out the subscribe of the first connection. The 0s wait
    // demands that the new one is already in the output once onConnect has been seen, without any
    // request from the test.
    EXPECT_TRUE(run.out().waitFor("sending SUBSCRIBE \\(Mid: \\d+, Topic: test_topic, QoS: 1", 0s, *lost));
    ASSERT_TRUE(run.out().waitFor(kTag + "onSubscribe,", 5s, *again));

    publishOnPlainPort("test_topic", "after the restart");
    EXPECT_TRUE(run.out().waitFor(messageLine("after the restart"), 5s)) << run.out().text();
    run.write("\n");
    expectOrderlyEnd(run, 5s);
}

TEST(SubscribeRunTest, WithoutABrokerTheStopWakesTheLibrarysSleepAtTheWatchdogsFirstPass)
{
    Broker certificatesOnly(tlsBroker(kPassword));  // never started: nothing listens
    Process run(subscribeRun(certificatesOnly.caFile(), kPassword));
    ASSERT_TRUE(run.out().waitFor("^subscribe ret=", 10s)) << run.out().text();
    const std::vector<std::string> lines = runLines(run);
    // Six lines must exist before they are indexed. Their order shows the sequence: the refused
    // connect reports through onDisconnect, then startThread is logged, and loopStart and
    // subscribe return errors of their own without ending the run.
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[1], "startSubscribe");
    EXPECT_EQ(lines[2].rfind("[Mosquitto] onDisconnect,rc=14,error=Connection Refused: unknown reason.,[", 0), 0u)
        << lines[2];
    EXPECT_EQ(lines[3], "[Mosquitto] startThread,pHandle=(nil)");
    EXPECT_EQ(lines[4].rfind("loopStart ret=14,(", 0), 0u) << lines[4];
    EXPECT_EQ(lines[5], "subscribe ret=4,(The client is not currently connected.)");

    std::this_thread::sleep_for(500ms);  // into the library's 15-second reconnect sleep
    // The clock starts before the key is written, so the measured time covers the whole stop,
    // including the wake-up of the sleeping library thread.
    const Clock::time_point start = Clock::now();
    run.write("\n");
    ASSERT_TRUE(run.out().waitFor(kWatchdog + "0,", 5s)) << run.out().text();
    expectOrderlyEnd(run, 5s);
    const auto end = run.out().waitFor(kStopEnd, 0s);
    // The time stamp of the stop's last line is used rather than the present time, which leaves
    // out how long the test itself took to notice the exit. The limit of 2 seconds is far below
    // the 15-second sleep, so a stop that sat the sleep out would fail.
    const double stop = std::chrono::duration<double>(run.out().lines()[*end].time - start).count();
    EXPECT_LT(stop, 2.0);

    const std::vector<Line> watchdog = run.out().matching(kWatchdog);
    ASSERT_GE(watchdog.size(), 1u);
    // The passes must be numbered 0, 1, 2 and so on without a gap, each with the same error. How
    // many there are depends on timing, so only the first is required.
    for (std::size_t i = 0; i < watchdog.size(); ++i) {
        EXPECT_EQ(watchdog[i].text, "[Mosquitto] exitThread,disconnect,pHandle=(nil),nWait=" +
                                        std::to_string(i) +
                                        ",nRet=4,The client is not currently connected.");
    }
    EXPECT_EQ(run.out().count(kTag + "exitThread,pHandle=\\(nil\\),disconnect fail,nRet=4,"
                                     "The client is not currently connected.$"),
              1u);
}

TEST(SubscribeRunTest, AWrongPasswordIsRefusedAndTheRunStillStopsInOrder)
{
    Broker broker(tlsBroker(kPassword));
    broker.start();
    Process run(subscribeRun(broker.caFile(), "wrong-password-51"));
    // The pair is the session-present flag, 0, and the return code, 5, which MQTT 3.1.1 defines as
    // not authorised. Waiting for it proves that the broker refused the login, rather than the TLS
    // connection having failed.
    ASSERT_TRUE(broker.log().waitFor("Sending CONNACK to 127.0.0.1 \\(0, 5\\)", 10s))
        << broker.log().text();
    // The refusal reaches the tester as rc=5, or, when the broker's close beats
    // the CONNACK to the client, as a lost connection.
    EXPECT_TRUE(run.out().waitFor(kTag + "(onConnect,rc=5,flags=0|onDisconnect,rc=(7|14),)", 5s))
        << run.out().text();
    publishOnPlainPort("test_topic", "not for you");
    // A passing test spends this full second, because only the lack of the line within that time
    // shows that nothing was delivered.
    EXPECT_FALSE(run.out().waitFor("payload=not for you", 1s));
    run.write("\n");
    expectOrderlyEnd(run, 20s);
    EXPECT_EQ(run.out().count(kTag + "onConnect,rc=0,"), 0u);
    // This run was given a different password, so expectPasswordNeverShown, which looks for
    // kPassword, would not cover it.
    EXPECT_EQ(run.out().text().find("wrong-password-51"), std::string::npos);
}

struct CaFileCase {
    const char* name;
    std::string caFile;
    friend void PrintTo(const CaFileCase& c, std::ostream* os) { *os << c.name; }
};

// Each case is a path from which TLS cannot be set up. The run must then stop before connecting
// instead of going on without encryption.
class TlsSetupTest : public ::testing::TestWithParam<CaFileCase> {};

TEST_P(TlsSetupTest, WhenTlsCannotBeSetUpNothingIsSentInClearText)
{
    // A plain listener where the run would connect: it must see no connection.
    BrokerConfig config;
    config.plainPort = kTlsPort;
    Broker plainListener(config);
    plainListener.start();

    ProcessOptions options = subscribeRun(GetParam().caFile, kPassword);
    // With no input to wait for, the pause at the end returns at once, and the run can exit
    // without a key from the test.
    options.input = StandardInput::DevNull;
    Process run(std::move(options));
    ASSERT_EQ(run.exitCode(10s), 0) << run.out().text();
    // The first line is copied from the run itself and so is not checked here. Comparing the whole
    // output also proves that no connect, loopStart or subscribe line follows the failed setTls.
    const std::vector<std::string> expected = {
        run.out().texts().at(0),
        "startSubscribe",
        "setTls ret=3,(Invalid function arguments provided.),caFile=" + GetParam().caFile +
            ": TLS could not be set up, not connecting",
        kPausePrompt,
    };
    EXPECT_EQ(run.out().texts(), expected);
    // The broker gets a moment to log a late connection, since a count of 0 taken too early would
    // prove nothing.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(plainListener.log().count("New connection from"), 0u) << plainListener.log().text();
    expectPasswordNeverShown(run);
}

INSTANTIATE_TEST_SUITE_P(CaFiles, TlsSetupTest,
                         ::testing::Values(CaFileCase{"Missing", "/nonexistent/ca.crt"},
                                           CaFileCase{"Empty", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// mosquitto_sub on the plain port of the same broker, watching the will topic.
ProcessOptions willWatcher()
{
    // Only the command line is replaced, and the other options of foreignSubscriber are kept. With
    // -v each message is printed as topic and payload, so the will appears as "aa abcd".
    ProcessOptions options = foreignSubscriber();
    options.argv = {kMosquittoSub, "-h", "127.0.0.1", "-p", std::to_string(kPlainPort), "-t", "aa",
                    "-v"};
    return options;
}

}  // namespace

// A TLS broker, a watcher on "aa" already subscribed, and a subscribe run
// that is connected, subscribed and has its will with the broker.
class LastWillTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_broker.start();
        m_watcher = std::make_unique<Process>(willWatcher());
        // The watcher has to be subscribed before the run can die. The will is not retained (r0 in
        // the broker's log), so a later subscriber would never get it.
        ASSERT_TRUE(m_broker.log().waitFor("\taa \\(QoS 0\\)$", 5s));
        m_run = std::make_unique<Process>(subscribeRun(m_broker.caFile(), kPassword));
        ASSERT_TRUE(m_run->out().waitFor(kSubscribed, 10s)) << m_run->out().text();
        // The 4 bytes are the payload "abcd". Once this line is logged the broker holds the will
        // and can publish it without the run.
        ASSERT_TRUE(
            m_broker.log().waitFor("Will message specified \\(4 bytes\\) \\(r0, q0\\)", 5s))
            << m_broker.log().text();
    }

    // Members are destroyed in reverse order, so the broker, declared first, outlives the run and
    // the watcher that are connected to it.
    Broker m_broker{tlsBroker(kPassword)};
    std::unique_ptr<Process> m_watcher;
    std::unique_ptr<Process> m_run;
};

TEST_F(LastWillTest, AKilledRunLeavesItsWillOnAa)
{
    // SIGKILL leaves the process no chance to send a DISCONNECT, and a connection that closes
    // without one makes the broker publish the will.
    m_run->signal(SIGKILL);
    EXPECT_TRUE(m_watcher->out().waitFor("^aa abcd$", 5s)) << m_broker.log().text();
    EXPECT_EQ(m_watcher->out().texts(), (std::vector<std::string>{"aa abcd"}));
}

TEST_F(LastWillTest, AnOrderlyStopLeavesNothingOnAa)
{
    // The key comes once the connect exchange is over: while the loop thread
    // is inside a callback, libmosquitto only queues a DISCONNECT asked for
    // from another thread and may close the connection without sending it.
    std::this_thread::sleep_for(300ms);
    // The broker may have answered more than one subscribe. If it logged 2 SUBACKs, the test waits
    // for 2 onSubscribe lines, so that no callback for them is still to come when the key is
    // written.
    const std::size_t subacks = m_broker.log().count("Sending SUBACK to vorlix_subscribe_0");
    ASSERT_TRUE(m_run->out().waitForCount(kTag + "onSubscribe,", subacks, 5s))
        << m_run->out().text();
    m_run->write("\n");
    expectOrderlyEnd(*m_run, 5s);
    ASSERT_TRUE(m_broker.log().waitFor("Received DISCONNECT from vorlix_subscribe_0", 5s))
        << m_broker.log().text() << m_run->out().text();
    // The marker, published after the stop, arrives after any will would have.
    runOrThrow({kMosquittoPub, "-h", "127.0.0.1", "-p", std::to_string(kPlainPort), "-t", "aa",
                "-m", "marker"});
    ASSERT_TRUE(m_watcher->out().waitFor("^aa marker$", 5s));
    // The marker must be the only line: a will published at the stop would stand before it.
    EXPECT_EQ(m_watcher->out().texts(), (std::vector<std::string>{"aa marker"}));
}

TEST(LastWillV5Test, UnderMqtt5TheWillKeepsItsUserProperties)
{
    Broker broker;
    broker.start();
    ProcessOptions watcherOptions = willWatcher();
    // The watcher must speak MQTT 5 itself, or the broker would deliver the will without its
    // properties. The format prints topic, payload and user properties on one line.
    watcherOptions.argv.insert(watcherOptions.argv.end(), {"-V", "5", "-F", "%t %p %P"});
    Process watcher(std::move(watcherOptions));
    ASSERT_TRUE(broker.log().waitFor("\taa \\(QoS 0\\)$", 5s));

    KelMosquitto client;
    client.create("will_v5");
    mosquitto* mosq = client.m_mosq;
    ASSERT_NE(mosq, nullptr);
    // The version has to be set before the will and the connect: libmosquitto takes will
    // properties only from a version 5 client, and the CONNECT packet carries both.
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    requestLastWill(client);
    ASSERT_EQ(mosquitto_connect(mosq, "127.0.0.1", kPlainPort, 60), MOSQ_ERR_SUCCESS);
    // No loop thread runs for this client, so the test drives the network itself. It makes up to
    // 20 passes of at most 100 ms each, about 2 seconds in all, and stops once the broker has
    // logged its CONNACK.
    for (int i = 0; i < 20 && !broker.log().waitFor("Sending CONNACK to will_v5", 0s); ++i) {
        mosquitto_loop(mosq, 100, 1);
    }
    ASSERT_TRUE(broker.log().waitFor("Sending CONNACK to will_v5", 0s)) << broker.log().text();
    // The connection breaks without a DISCONNECT.
    shutdown(mosquitto_socket(mosq), SHUT_RDWR);
    EXPECT_TRUE(watcher.out().waitFor("^aa abcd", 5s)) << broker.log().text();
    EXPECT_EQ(watcher.out().texts(),
              (std::vector<std::string>{"aa abcd TYPE:9527 SN:1024 RESPONSETOPIC:nm/up/nms-nmc/abcd"}));
}

namespace {

// A CA certificate that signed nothing of the test broker's.
std::string makeOtherCa(const TempDir& dir)
{
    // The certificate is self-signed. Its private key stays in dir as other.key, which the AKey
    // case below uses as its file.
    runOrThrow({"/usr/bin/env", "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:prime256v1", "-nodes", "-days", "30", "-subj", "/CN=other CA",
                "-keyout", dir.file("other.key"), "-out", dir.file("other.crt")});
    return dir.file("other.crt");
}

}  // namespace

struct UnusableCaCase {
    const char* name;
    // The driver is expected to print this text word for word after the file's path.
    const char* reason;
    // The file's path; made in dir from the broker's CA file where needed.
    std::string (*make)(const TempDir& dir, const std::string& brokerCa);
    friend void PrintTo(const UnusableCaCase& c, std::ostream* os) { *os << c.name; }
};

class UnusableCaFileTest : public ::testing::TestWithParam<UnusableCaCase> {};

TEST_P(UnusableCaFileTest, IsNamedWithItsReasonAndNothingConnects)
{
    // The TLS broker's own port: any connect attempt would show in its log.
    Broker broker(tlsBroker(kPassword));
    broker.start();
    TempDir dir;
    // The file is made once the broker exists, because the Der case converts the broker's own CA
    // file.
    const std::string caFile = GetParam().make(dir, broker.caFile());

    ProcessOptions options = subscribeRun(caFile, kPassword);
    options.input = StandardInput::DevNull;
    Process run(std::move(options));
    ASSERT_EQ(run.exitCode(10s), 0) << run.out().text() << run.err().text();
    // This line has no "ret=" part, unlike the one for a missing file, so the two kinds of failure
    // can be told apart in the output.
    const std::vector<std::string> expected = {
        kVersionLine,
        "startSubscribe",
        "setTls caFile=" + caFile + ": " + GetParam().reason + ", not connecting",
        kPausePrompt,
    };
    EXPECT_EQ(run.out().texts(), expected);
    EXPECT_TRUE(run.err().text().empty()) << run.err().text();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(broker.log().count("New connection from"), 0u) << broker.log().text();
}

// The first two cases must be refused by their file type. Reading /dev/zero to its end would never
// finish, so the type has to be checked before the content, or the run would miss its 10-second
// limit. The other cases are regular files without a usable PEM certificate.
INSTANTIATE_TEST_SUITE_P(
    CaFiles, UnusableCaFileTest,
    ::testing::Values(
        UnusableCaCase{"Directory", "not a regular file",
                       [](const TempDir& dir, const std::string&) { return dir.path(); }},
        UnusableCaCase{"DevZero", "not a regular file",
                       [](const TempDir&, const std::string&) { return std::string("/dev/zero"); }},
        UnusableCaCase{"EmptyFile", "no certificate in it",
                       [](const TempDir& dir, const std::string&) {
                           writeFile(dir.file("empty.crt"), "");
                           return dir.file("empty.crt");
                       }},
        UnusableCaCase{"Der", "no certificate in it",
                       [](const TempDir& dir, const std::string& brokerCa) {
                           // This is the right CA in another encoding, so only the DER form can be
                           // the cause of the refusal.
                           runOrThrow({"/usr/bin/env", "openssl", "x509", "-in", brokerCa, "-outform", "DER", "-out",
                                       dir.file("ca.der")});
                           return dir.file("ca.der");
                       }},
        UnusableCaCase{"AKey", "no certificate in it",
                       [](const TempDir& dir, const std::string&) {
                           // The key file is well-formed PEM, but its block is not a certificate,
                           // so finding some PEM block must not be enough.
                           makeOtherCa(dir);
                           return dir.file("other.key");
                       }},
        UnusableCaCase{"RandomBytes", "no certificate in it",
                       [](const TempDir& dir, const std::string&) {
                           std::string bytes;
                           // A fixed start value gives the same bytes on every run, so a failure
                           // can be repeated. The unsigned arithmetic wraps at 32 bits: the first
                           // step gives 3554416254, and its bits 16 to 23 make the first byte
                           // 0xDC.
                           unsigned state = 12345;
                           for (int i = 0; i < 4096; ++i) {
                               state = state * 1103515245u + 12345u;
                               bytes.push_back(static_cast<char>(state >> 16));
                           }
                           writeFile(dir.file("random.crt"), bytes);
                           return dir.file("random.crt");
                       }},
        UnusableCaCase{"BrokenPemBlock", "no certificate in it",
                       [](const TempDir& dir, const std::string&) {
                           // The marker lines are right and only the body is not, so a check that
                           // merely looks for the BEGIN line would wrongly accept this file.
                           writeFile(dir.file("broken.crt"), "-----BEGIN CERTIFICATE-----\n"
                                                             "not base64 at all\n"
                                                             "-----END CERTIFICATE-----\n");
                           return dir.file("broken.crt");
                       }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UnusableCaFileTest, ABigBundleThatHoldsTheBrokersCaStillConnects)
{
    Broker broker(tlsBroker(kPassword));
    broker.start();
    TempDir dir;
    const std::string other = readFile(makeOtherCa(dir));
    std::string bundle;
    for (int i = 0; i < 2000; ++i) {  // about 1.2 MB of certificates before the right one
        bundle += other;
    }
    // The right certificate comes last, so a check or load that stopped after a fixed size or
    // count would miss it and the run could not connect.
    bundle += readFile(broker.caFile());
    writeFile(dir.file("bundle.crt"), bundle);

    Process run(subscribeRun(dir.file("bundle.crt"), kPassword));
    // The bundle is read twice (the check at set-up, then the library), which
    // takes about 0.7 s of CPU here and many times that under ThreadSanitizer.
    ASSERT_TRUE(run.out().waitFor(kSubscribed, 40s)) << run.out().text();
    EXPECT_EQ(run.out().count(kTag + "onConnect,rc=0,"), 1u);
    run.write("\n");
    expectOrderlyEnd(run, 5s);
}

// In every mode, the password leaves the driver's environment as it starts:
// neither the driver's own start-up environment (what /proc and ps show) nor
// the processes it starts hold it.
TEST(PasswordSettingTest, NoProcessOfTheDriverShowsThePassword)
{
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string readyLine;  // before the first key
    };
    // Both cases reach the final pause without a broker, one through the failed TLS set-up and the
    // other through a mode the driver does not know.
    const std::vector<Case> cases = {
        // The run reads its settings, then ends at once on the missing CA file.
        {"subscribe", {"subscribe"}, "^setTls ret=3,"},
        {"an unknown mode", {"none"}, "^mosquitto version="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessOptions options = driverRun(c.arguments);
        options.environment = {{"KELMOSQUITTO_CAFILE", "/nonexistent/ca.crt"},
                               {"KELMOSQUITTO_PASSWORD", kPassword}};
        Process run(std::move(options));
        ASSERT_TRUE(run.out().waitFor(c.readyLine, 10s)) << run.out().text();
        run.write("\n");
        ASSERT_TRUE(run.out().waitForText(kPausePrompt, 5s)) << run.out().text();

        // On Linux this file shows the memory the environment was started in, and unsetenv alone
        // does not clear that. The password's bytes themselves must have been overwritten.
        EXPECT_EQ(procFile(run.pid(), "environ").find(kPassword), std::string::npos);
        // The pause runs as a child process, which inherits the driver's environment as it is at
        // that moment. The list must be checked for being empty before front() is used.
        const std::vector<pid_t> pause = descendantsOf(run.pid());
        ASSERT_FALSE(pause.empty()) << "no process of the pause found";
        const std::vector<std::string> environment = startEnvironmentOf(pause.front());
        // The harmless setting must have been passed on. Otherwise an empty or unreadable
        // environment would make the password checks below pass for the wrong reason.
        EXPECT_NE(std::find(environment.begin(), environment.end(),
                            "KELMOSQUITTO_CAFILE=/nonexistent/ca.crt"),
                  environment.end())
            << "the pause's shell did not get the driver's environment";
        for (const std::string& entry : environment) {
            // The first check rejects the variable even with its value blanked, and the second
            // rejects the password under any other name.
            EXPECT_NE(entry.rfind("KELMOSQUITTO_PASSWORD=", 0), 0u) << entry;
            EXPECT_EQ(entry.find(kPassword), std::string::npos) << entry;
        }
        // The input stays open until the pause's process has been looked at. Closing it lets the
        // pause end, and the driver must then exit with 0.
        run.closeInput();
        EXPECT_EQ(run.exitCode(5s), 0);
    }
}
