// What the draining loop does after a connection or an attempt ends, and
// how long it waits before the next: the policy's table, case by case.

#include "detail/AttemptPolicy.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <gtest/gtest.h>

#include <ostream>

using namespace kelmosquitto::detail::attemptpolicy;

namespace {

// One row of the decision table: an ended attempt and the whole decision that must follow from it.
// The name also becomes the test's suffix, so it has to be unique and hold only letters, digits
// and underscores, as GoogleTest demands.
struct DecideCase {
    const char* name;
    AttemptEnd end;
    Decision expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// DecideCase. Without it a failure would show the parameter as raw bytes.
void PrintTo(const DecideCase& param, std::ostream* os)
{
    *os << param.name;
}

// Sets just these three fields; the others keep the defaults of AttemptEnd, which the helpers
// below build on. The table uses both 0 and 1 for nBrokers where there is no other broker to move
// on to.
AttemptEnd ended(int rc, std::size_t nBrokers = 0, bool bHeld = false)
{
    AttemptEnd end;
    end.rc = rc;
    end.nBrokers = nBrokers;
    end.bHeld = bHeld;
    return end;
}

AttemptEnd refusedMqtt5(int nConnack, bool bMqtt311Already = false)
{
    AttemptEnd end = ended(MOSQ_ERR_PROTOCOL);
    end.bAnswered = true;
    end.nConnack = nConnack;
    // The fallback is on for each refusal built here, so a row that expects no fallback proves
    // that the CONNACK code or bMqtt311Already prevented it, not the switch.
    end.bFallbackOn = true;
    end.bMqtt311Already = bMqtt311Already;
    return end;
}

// Differs from a plain lost connection only in bFallbackOn; bAnswered keeps its default, as no
// CONNACK came.
AttemptEnd closedBeforeConnack(bool bFallbackOn)
{
    AttemptEnd end = ended(MOSQ_ERR_CONN_LOST);
    end.bFallbackOn = bFallbackOn;
    return end;
}

// The code is the one of an ordinary lost connection, which alone would mean a retry or the next
// broker. The rows expect an end with MOSQ_ERR_TLS instead, so the flag must outrank rc.
AttemptEnd certificateRefused(std::size_t nBrokers)
{
    AttemptEnd end = ended(MOSQ_ERR_CONN_LOST, nBrokers);
    end.bCertificateRefused = true;
    return end;
}

// Fills each field that the test compares, so no expectation leans on a default of Decision. Rows
// that do not end run() pass 0 for rcEnd.
Decision decision(Next next, int rcEnd, bool bDelay, bool bNewRound, bool bLost, bool bEnding)
{
    Decision expected;
    expected.next = next;
    expected.rcEnd = rcEnd;
    expected.bDelay = bDelay;
    expected.bNewRound = bNewRound;
    expected.bLost = bLost;
    expected.bEnding = bEnding;
    return expected;
}

// The decision that ends run() with rc; as nothing follows it, no delay, new round or other flag
// is expected.
Decision end(int rc)
{
    return decision(Next::End, rc, false, false, false, false);
}

class AttemptPolicyDecideTest : public ::testing::TestWithParam<DecideCase> {};

}  // namespace

TEST_P(AttemptPolicyDecideTest, DecidesAsTheTableSays)
{
    // The checks below are EXPECTs, so one run shows each field that differs, not just the first.
    const Decision got = decide(GetParam().end);
    const Decision& want = GetParam().expected;
    EXPECT_EQ(got.next, want.next);
    EXPECT_EQ(got.rcEnd, want.rcEnd);
    EXPECT_EQ(got.bDelay, want.bDelay);
    EXPECT_EQ(got.bNewRound, want.bNewRound);
    EXPECT_EQ(got.bLost, want.bLost);
    EXPECT_EQ(got.bEnding, want.bEnding);
}

// Neighbouring rows differ in one input to pin down what it changes. MOSQ_ERR_AUTH ends run() with
// one broker, but with two it moves on and only sets bEnding. A held connection that is lost waits
// before the retry with one broker and retries without delay with two. A list of one decides like
// no list, except that bLost is set when a held connection is lost.
INSTANTIATE_TEST_SUITE_P(
    Cases, AttemptPolicyDecideTest,
    ::testing::Values(
        // No retry mends a refused client certificate, list or not.
        DecideCase{"CertificateRefused", certificateRefused(0), end(MOSQ_ERR_TLS)},
        DecideCase{"CertificateRefusedInAList", certificateRefused(3), end(MOSQ_ERR_TLS)},
        // The fallback: an MQTT 5 refusal in CONNACK, or a close before it.
        DecideCase{"Connack132FallsBack", refusedMqtt5(MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION),
                   decision(Next::FallBack, 0, false, false, false, false)},
        DecideCase{"Connack1FallsBack", refusedMqtt5(CONNACK_REFUSED_PROTOCOL_VERSION),
                   decision(Next::FallBack, 0, false, false, false, false)},
        DecideCase{"ClosedBeforeConnackFallsBack", closedBeforeConnack(true),
                   decision(Next::FallBack, 0, false, false, false, false)},
        DecideCase{"ClosedBeforeConnackWithoutFallbackRetries", closedBeforeConnack(false),
                   decision(Next::Retry, 0, true, false, false, false)},
        DecideCase{"OtherRefusalDoesNotFallBack", refusedMqtt5(MQTT_RC_NOT_AUTHORIZED),
                   end(MOSQ_ERR_PROTOCOL)},
        // Once on MQTT 3.1.1 the refusal is the broker's last word.
        DecideCase{"RefusedAgainOnMqtt311Ends",
                   refusedMqtt5(MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION, true), end(MOSQ_ERR_PROTOCOL)},
        // One broker: the library's loop's codes end run(), others wait and retry.
        DecideCase{"LostRetriesAfterTheDelay", ended(MOSQ_ERR_CONN_LOST),
                   decision(Next::Retry, 0, true, false, false, false)},
        DecideCase{"TimeoutRetriesAfterTheDelay", ended(MOSQ_ERR_TIMEOUT),
                   decision(Next::Retry, 0, true, false, false, false)},
        DecideCase{"HeldThenLostStartsTheDelaysAfresh", ended(MOSQ_ERR_CONN_LOST, 0, true),
                   decision(Next::Retry, 0, true, true, false, false)},
        DecideCase{"HeldThenLostInAListOfOne", ended(MOSQ_ERR_CONN_LOST, 1, true),
                   decision(Next::Retry, 0, true, true, true, false)},
        DecideCase{"TlsEnds", ended(MOSQ_ERR_TLS), end(MOSQ_ERR_TLS)},
        DecideCase{"AuthEndsInAListOfOne", ended(MOSQ_ERR_AUTH, 1), end(MOSQ_ERR_AUTH)},
        // Two or more: the next broker at once; a connection that held starts a round.
        DecideCase{"HeldThenLostInAList", ended(MOSQ_ERR_CONN_LOST, 2, true),
                   decision(Next::Retry, 0, false, true, true, false)},
        DecideCase{"LostInAListMovesOn", ended(MOSQ_ERR_CONN_LOST, 2),
                   decision(Next::NextBroker, 0, false, false, false, false)},
        DecideCase{"TimeoutInAListMovesOn", ended(MOSQ_ERR_TIMEOUT, 3),
                   decision(Next::NextBroker, 0, false, false, false, false)},
        DecideCase{"AuthInAListCountsAsEnding", ended(MOSQ_ERR_AUTH, 2),
                   decision(Next::NextBroker, 0, false, false, false, true)},
        DecideCase{"TlsInAListCountsAsEnding", ended(MOSQ_ERR_TLS, 2),
                   decision(Next::NextBroker, 0, false, false, false, true)},
        // No other broker mends these.
        DecideCase{"NomemInAListEnds", ended(MOSQ_ERR_NOMEM, 2), end(MOSQ_ERR_NOMEM)},
        DecideCase{"InvalInAListEnds", ended(MOSQ_ERR_INVAL, 2), end(MOSQ_ERR_INVAL)}),
    [](const auto& info) { return std::string(info.param.name); });

// A round of the list ends run() only when every broker of it ended so.
TEST(AttemptPolicyRoundTest, EndsRunOnlyWhenEveryBrokerOfTheRoundEndedSo)
{
    // The first argument counts the brokers whose attempt ended so, the second those in the round.
    // One of two is not enough: the other may still accept a later attempt.
    EXPECT_TRUE(roundEndsRun(2, 2));
    EXPECT_FALSE(roundEndsRun(1, 2));
    EXPECT_FALSE(roundEndsRun(0, 3));
}

namespace {

// The first five values after the name go to reconnectWait in this order; the last two are the
// expected result. The delays are in seconds.
struct WaitCase {
    const char* name;
    uint64_t delay;
    uint64_t delayMax;
    bool bExponential;
    uint64_t nReconnects;
    bool bDelay;
    uint64_t seconds;
    // Whether this wait still raises the reconnect count that the next wait grows from.
    bool bCounts;
};

void PrintTo(const WaitCase& param, std::ostream* os)
{
    *os << param.name;
}

class AttemptPolicyWaitTest : public ::testing::TestWithParam<WaitCase> {};

}  // namespace

// As mosquitto_loop_forever computes its wait: linear or quadratic growth
// up to delayMax, and the count stops once the wait is at delayMax.
TEST_P(AttemptPolicyWaitTest, WaitsAsTheLibrarysLoop)
{
    const WaitCase& param = GetParam();
    const Wait got =
        reconnectWait(param.delay, param.delayMax, param.bExponential, param.nReconnects, param.bDelay);
    EXPECT_EQ(got.seconds, param.seconds);
    EXPECT_EQ(got.bCounts, param.bCounts);
}

// With n reconnects the linear wait is delay * (n + 1), the exponential one delay * (n + 1) * (n +
// 1): 1 * 4 = 4 for LinearFourth, 1 * 3 * 3 = 9 for ExponentialThird. A wait of exactly delayMax
// still counts (2 * 5 = 10), while one cut down to it does not (13 to 10, 36 to 30). In FixedDelay
// delay equals delayMax, so nothing grows: the wait stays 2 and counts even after 7 reconnects.
INSTANTIATE_TEST_SUITE_P(
    Cases, AttemptPolicyWaitTest,
    ::testing::Values(WaitCase{"NoDelay", 5, 30, false, 3, false, 0, false},
                      WaitCase{"FixedDelay", 2, 2, false, 7, true, 2, true},
                      WaitCase{"LinearFirst", 1, 10, false, 0, true, 1, true},
                      WaitCase{"LinearFourth", 1, 10, false, 3, true, 4, true},
                      WaitCase{"LinearAtTheMaximum", 2, 10, false, 4, true, 10, true},
                      WaitCase{"LinearPastTheMaximum", 1, 10, false, 12, true, 10, false},
                      WaitCase{"ExponentialFirst", 1, 30, true, 0, true, 1, true},
                      WaitCase{"ExponentialThird", 1, 30, true, 2, true, 9, true},
                      WaitCase{"ExponentialPastTheMaximum", 1, 30, true, 5, true, 30, false}),
    [](const auto& info) { return std::string(info.param.name); });
