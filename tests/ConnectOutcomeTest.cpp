// The outcome of a connect under each loop: the broker's answer, or the
// failure that ended the attempt, named, in the attempt's time.

#include "Broker.h"
#include "LoopedClient.h"
#include "TempDir.h"
#include <kelmosquitto/Completion.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace testsupport;

namespace {

constexpr auto kAttemptTime = std::chrono::milliseconds(5000);

std::string folderOf(const std::string& file)
{
    return file.substr(0, file.rfind('/'));
}

// Gives the broker a server certificate, from its own CA, that names
// another host only, so that the host-name check of 127.0.0.1 fails.
void certifyAnotherHost(const Broker& broker)
{
    const std::string dir = folderOf(broker.caFile());
    runOrThrow({"/bin/bash", "-c",
                "set -e; cd \"$1\"; printf 'subjectAltName=DNS:elsewhere.invalid\\n' > other.ext; "
                "openssl req -new -key server.key -subj /CN=elsewhere.invalid -out other.csr "
                "2>/dev/null; openssl x509 -req -in other.csr -CA ca.crt -CAkey ca.key "
                "-CAcreateserial -days 30 -extfile other.ext -out server.crt 2>/dev/null",
                "certify", dir});
}

// A client certificate and key from a CA that the broker does not know.
void foreignClientCertificate(const TempDir& dir)
{
    runOrThrow({"/bin/bash", "-c",
                "set -e; cd \"$1\"; curve='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1'; "
                "openssl req -x509 $curve -nodes -days 30 -subj /CN=foreign-ca -keyout ca.key "
                "-out ca.crt 2>/dev/null; openssl req $curve -nodes -subj /CN=foreign-client "
                "-keyout client.key -out client.csr 2>/dev/null; openssl x509 -req -in "
                "client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 -out client.crt "
                "2>/dev/null",
                "foreign", dir.path()});
}

enum class Failure { HostName, RefusedCertificate, RefusedCertificateTls12 };

struct Case {
    Failure failure;
    LoopKind loop;
};

std::string caseName(const Case& c)
{
    const char* names[] = {"HostNameCheck", "RefusedCertificate", "RefusedCertificateTls12"};
    return std::string(names[static_cast<int>(c.failure)]) + "Under" + loopName(c.loop);
}

void PrintTo(const Case& c, std::ostream* os)
{
    *os << caseName(c);
}

class ConnectFailureTest : public ::testing::TestWithParam<Case> {};

}  // namespace

// Each failure is named in the connect's outcome and by waitConnected,
// within the attempt's time; a DrainingLoop ends with MOSQ_ERR_TLS.
TEST_P(ConnectFailureTest, TheOutcomeNamesWhatEndedTheAttempt)
{
    const Case c = GetParam();
    BrokerConfig config;
    config.tls = true;
    config.plain = false;
    const bool bRefused = c.failure != Failure::HostName;
    config.requireClientCertificate = bRefused;
    if (c.failure == Failure::RefusedCertificateTls12) {
        config.tlsVersion = "tlsv1.2";
    }
    config.clientKeyPassword = "unused";
    Broker broker(config);
    if (c.failure == Failure::HostName) {
        certifyAnotherHost(broker);
    }
    broker.start();
    TempDir foreign;
    LoopedClient looped(c.loop);
    KelMosquitto& client = looped.client();
    if (bRefused) {
        foreignClientCertificate(foreign);
        ASSERT_EQ(client.setTls(broker.caFile(), foreign.file("client.crt"),
                                foreign.file("client.key"), ""),
                  MOSQ_ERR_SUCCESS);
    } else {
        ASSERT_EQ(client.setTls(broker.caFile(), "", "", ""), MOSQ_ERR_SUCCESS);
    }
    ASSERT_EQ(client.setUserPassword(config.user, config.password), MOSQ_ERR_SUCCESS);
    Completion connected;
    const auto start = Clock::now();
    // The handshake may be over, and failed, before the call returns; under
    // TLS 1.3 the broker's reset may also meet the CONNECT there (below).
    const int rc =
        client.connectWithOutcome("127.0.0.1", kTlsPort, 60, "", nullptr, connected.callback());
    EXPECT_TRUE(rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_TLS || (bRefused && rc == MOSQ_ERR_ERRNO))
        << rc;
    looped.start();
    ASSERT_EQ(connected.wait(kAttemptTime), Completion::Wait::Done)
        << broker.log().text();
    EXPECT_LT(Clock::now() - start, kAttemptTime);
    const Outcome::Cause expected = c.failure == Failure::HostName
                                        ? Outcome::Cause::HostNameCheck
                                        : Outcome::Cause::CertificateRefused;
    Outcome outcome = connected.outcome();
    EXPECT_EQ(outcome.status, Outcome::Status::Failed);
    if (bRefused && outcome.cause == Outcome::Cause::Library &&
        (outcome.code == MOSQ_ERR_ERRNO || outcome.code == MOSQ_ERR_CONN_LOST)) {
        // The broker's reset can overtake its alert (the CONNECT that the
        // client sends after the handshake meets a closed socket): that
        // attempt ends as a lost connection, and the loop's next one, a
        // reconnect delay later, reads the alert.
        std::printf("first attempt ended before the alert was read: %s\n", outcome.reason.c_str());
        const auto deadline = Clock::now() + kAttemptTime;
        do {
            outcome = client.waitConnected(std::chrono::milliseconds(100));
        } while (outcome.cause != expected && Clock::now() < deadline);
    }
    EXPECT_EQ(outcome.cause, expected) << outcome.reason;
    EXPECT_EQ(outcome.code, MOSQ_ERR_TLS);
    EXPECT_NE(outcome.reason.find(c.failure == Failure::HostName ? "host" : "certificate"),
              std::string::npos)
        << outcome.reason;
    const Outcome waited = client.waitConnected(std::chrono::milliseconds(300));
    EXPECT_EQ(waited.cause, expected) << waited.reason;
    if (c.loop == LoopKind::Draining) {
        EXPECT_EQ(looped.drainingResult(kAttemptTime), MOSQ_ERR_TLS);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectFailureTest,
    ::testing::Values(Case{Failure::HostName, LoopKind::Library},
                      Case{Failure::HostName, LoopKind::Thread},
                      Case{Failure::HostName, LoopKind::Draining},
                      Case{Failure::RefusedCertificate, LoopKind::Library},
                      Case{Failure::RefusedCertificate, LoopKind::Thread},
                      Case{Failure::RefusedCertificate, LoopKind::Draining},
                      Case{Failure::RefusedCertificateTls12, LoopKind::Library},
                      Case{Failure::RefusedCertificateTls12, LoopKind::Thread},
                      Case{Failure::RefusedCertificateTls12, LoopKind::Draining}),
    [](const auto& info) { return caseName(info.param); });

// The broker's refusal and a refused TCP connect, and the wait of a
// program that never connected.
TEST(ConnectOutcomeTest, ARefusalAndARefusedConnectCarryTheirCodes)
{
    BrokerConfig config;
    config.plainNeedsPassword = true;
    Broker broker(config);
    broker.start();
    LoopedClient looped(LoopKind::Library);
    KelMosquitto& client = looped.client();
    EXPECT_EQ(client.waitConnected(std::chrono::milliseconds(100)).cause,
              Outcome::Cause::TimedOut);
    mosquitto_int_option(client.m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    ASSERT_EQ(client.setUserPassword(config.user, "wrong"), MOSQ_ERR_SUCCESS);
    Completion refused;
    ASSERT_EQ(client.connectWithOutcome("127.0.0.1", kPlainPort, 60, "", nullptr,
                                        refused.callback()),
              MOSQ_ERR_SUCCESS);
    looped.start();
    ASSERT_EQ(refused.wait(kAttemptTime), Completion::Wait::Done);
    EXPECT_EQ(refused.outcome().status, Outcome::Status::Refused);
    EXPECT_EQ(refused.outcome().code, MQTT_RC_NOT_AUTHORIZED);
    EXPECT_EQ(client.waitConnected(std::chrono::milliseconds(100)).code,
              MQTT_RC_NOT_AUTHORIZED);
    looped.stop();

    LoopedClient nowhere(LoopKind::Library);
    Completion failed;
    EXPECT_EQ(nowhere.client().connectWithOutcome("127.0.0.1", kPlainPort + 7, 60, "", nullptr,
                                                  failed.callback()),
              MOSQ_ERR_ERRNO);
    ASSERT_TRUE(failed.done());
    EXPECT_EQ(failed.outcome().code, MOSQ_ERR_ERRNO);
    EXPECT_NE(failed.outcome().reason.find("refused"), std::string::npos)
        << failed.outcome().reason;
    EXPECT_EQ(nowhere.client().waitConnected(std::chrono::milliseconds(0)).code, MOSQ_ERR_ERRNO);
}
