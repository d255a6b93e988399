// The registry's MQTT 5 records against a real broker: QoS and options as
// the broker grants and applies them, removal and lookup, a disconnect that
// keeps the records, shared subscriptions, and the session-expiry setting.

#include "Broker.h"
#include "DriverRuns.h"
#include "Process.h"
#include "RecordingClient.h"
#include "Tools.h"

#include <kelmosquitto/PropertyList.h>
#include <kelmosquitto/SubscriptionOptions.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace testsupport;

namespace {

// Records what the options change: each message's QoS, retain flag and
// subscription identifiers, the registry's record for each SUBACK's mid,
// unsubscribes, and the session-present flag.
class OptionsClient : public RecordingClient {
public:
    // A late PUBACK must not reach the handlers while the object goes.
    ~OptionsClient() override { stopLibraryLoop(); }

    // The base handler runs first, so the flags line follows whatever it records. In an MQTT 5
    // CONNACK only the lowest bit is in use: "flags 1" means the broker found a session, "flags 0"
    // that it started a new one.
    void onConnect(int rc, int flags, const mosquitto_property* props) override
    {
        RecordingClient::onConnect(rc, flags, props);
        events.add("flags " + std::to_string(flags));
    }

    void onMessage(const mosquitto_message* message, const mosquitto_property* props) override
    {
        // An MQTT payload has no terminating zero, so the string is built from its length.
        std::string line = "got " + std::string(static_cast<const char*>(message->payload),
                                                static_cast<std::size_t>(message->payloadlen)) +
                           " qos=" + std::to_string(message->qos) +
                           " retain=" + (message->retain ? "1" : "0") + " ids=";
        // Each identifier is followed by a comma, the last one too: 7 alone gives "ids=7," and a
        // message without identifiers ends in "ids=". The expected values in the test tables are
        // written in the same form.
        for (uint32_t identifier : PropertyList::subscriptionIdentifiers(props)) {
            line += std::to_string(identifier) + ",";
        }
        events.add(line);
        RecordingClient::onMessage(message, props);
    }

    // The lookup line goes in before the base class records its subscribe line. A test that has
    // waited for the second subscribe line can therefore count two lookup lines at once, without
    // another wait.
    void onSubscribe(int mid, int qos_count, const int* granted_qos,
                     const mosquitto_property* props) override
    {
        const std::optional<RegistryEntry> entry = findSubscription(mid);
        events.add(entry ? "lookup topic=" + entry->topic +
                               " qos=" + std::to_string(entry->options.qos) +
                               " bits=" + std::to_string(entry->options.optionBits())
                         : std::string("lookup none"));
        RecordingClient::onSubscribe(mid, qos_count, granted_qos, props);
    }

    void onUnsubscribe(int mid, const mosquitto_property*) override
    {
        events.add("unsubscribe mid=" + std::to_string(mid));
    }
};

// At QoS 1 mosquitto_pub waits for the PUBACK before it exits, so the broker already holds the
// retained message when this returns.
void publishRetained(const std::string& topic, const std::string& payload)
{
    runOrThrow({kMosquittoPub, "-h", "127.0.0.1", "-p", std::to_string(kPlainPort), "-q", "1",
                "-r", "-t", topic, "-m", payload});
}

// Despite its name it opens no connection: it creates the client and selects MQTT 5, and the
// caller connects later. The version travels in the CONNECT packet, so it has to be set before
// connect().
void connectMqtt5(OptionsClient& client, const std::string& clientId)
{
    client.create(clientId);
    ASSERT_EQ(client.setProtocol(MQTT_PROTOCOL_V5), MOSQ_ERR_SUCCESS);
}

}  // namespace

// The fields from qos to identifier are copied into a SubscriptionOptions; those after them are
// what the client must then observe.
struct OptionsCase {
    const char* name;
    // GoogleTest finds this through argument-dependent lookup and prints the case's name in place
    // of the raw bytes of the struct.
    friend void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }
    int qos;
    bool noLocal;
    bool retainAsPublished;
    int retainHandling;
    uint32_t identifier;  // 0: none
    // What the broker does with them:
    std::size_t oldRetained;  // deliveries of the retained message over subscribe and re-issue
    std::size_t own;          // the client's own message
    // A broker clears the flag when it forwards a message to an existing subscription, unless
    // retain-as-published is set; hence 1 in that case and 0 in the others.
    int liveRetain;           // retain flag of a retained message published while subscribed
    std::string ids;          // subscription identifiers of each message
};

class SubscriptionOptionsTest : public ::testing::TestWithParam<OptionsCase> {};

// The record is made before connecting, issued on the connect and issued once more by
// resubscribeAll(). After that come a message of the client's own and a retained one from outside,
// and the log shows how the broker treated each.
TEST_P(SubscriptionOptionsTest, TheBrokerGrantsAndAppliesWhatTheRecordAsksFor)
{
    const OptionsCase& c = GetParam();
    Broker broker;
    broker.start();
    // Stored before the client exists, so it can reach the client only as a retained message sent
    // in answer to a SUBSCRIBE, with its retain flag set.
    publishRetained("opt/old", "old");

    OptionsClient client;
    connectMqtt5(client, "kel-options");
    SubscriptionOptions options;
    options.qos = c.qos;
    options.noLocal = c.noLocal;
    options.retainAsPublished = c.retainAsPublished;
    options.retainHandling = c.retainHandling;
    // MQTT 5 forbids the subscription identifier 0, which leaves that value free to mean that no
    // property is added.
    if (c.identifier != 0) {
        ASSERT_EQ(options.properties.addSubscriptionIdentifier(c.identifier), MOSQ_ERR_SUCCESS);
    }
    ASSERT_EQ(client.addSubscription("opt/#", options), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    client.startLibraryLoop();
    const std::string granted = "^subscribe mid=\\d+ granted=" + std::to_string(c.qos) + "$";
    ASSERT_TRUE(client.events.waitFor(granted, 5s)) << client.events.text();
    // A re-issue of a subscription the broker has: retain handling 1 tells it apart.
    client.resubscribeAll();
    ASSERT_TRUE(client.events.waitForCount(granted, 2, 5s)) << client.events.text();
    // Both SUBACKs must lead back to the record by their mid, the one of the re-issue included,
    // and the record must still hold the QoS and option bits that were passed in.
    EXPECT_EQ(client.events.count("^lookup topic=opt/# qos=" + std::to_string(c.qos) +
                                  " bits=" + std::to_string(options.optionBits()) + "$"),
              2u)
        << client.events.text();

    // With noLocal the broker must not send this back to the connection that published it, so "got
    // own" is expected 0 times there and once in the other cases.
    ASSERT_EQ(client.publish("opt/own", "own", 1), MOSQ_ERR_SUCCESS);
    // Sent at QoS 2, the highest, so that the subscription alone sets the delivered QoS: min(2, 1)
    // = 1 for a QoS 1 record.
    runOrThrow({kMosquittoPub, "-h", "127.0.0.1", "-p", std::to_string(kPlainPort), "-q", "2",
                "-r", "-t", "opt/live", "-m", "live"});
    // For the SubscriptionIdentifier case this becomes "^got live qos=1 retain=0 ids=7,$".
    const std::string live = "^got live qos=" + std::to_string(c.qos) +
                             " retain=" + std::to_string(c.liveRetain) + " ids=" + c.ids + "$";
    ASSERT_TRUE(client.events.waitFor(live, 5s)) << client.events.text();
    std::this_thread::sleep_for(300ms);  // for an own message that should not come
    // The QoS is left open because the old message was published at QoS 1: a QoS 2 subscription
    // still gets it at 1, a QoS 0 one at 0. Retain handling 0 delivers it for both SUBSCRIBEs, 1
    // only for the first, 2 for neither.
    EXPECT_EQ(client.events.count("^got old qos=\\d retain=1 ids=" + c.ids + "$"), c.oldRetained)
        << client.events.text();
    EXPECT_EQ(client.events.count("^got own "), c.own) << client.events.text();
}

// Qos1 is the baseline, and each other row changes one option of it, so a failing case points to
// that option. The last four values are oldRetained, own, liveRetain and ids.
INSTANTIATE_TEST_SUITE_P(
    Options, SubscriptionOptionsTest,
    ::testing::Values(
        OptionsCase{"Qos0", 0, false, false, 0, 0, 2, 1, 0, ""},
        OptionsCase{"Qos1", 1, false, false, 0, 0, 2, 1, 0, ""},
        OptionsCase{"Qos2", 2, false, false, 0, 0, 2, 1, 0, ""},
        OptionsCase{"NoLocal", 1, true, false, 0, 0, 2, 0, 0, ""},
        OptionsCase{"RetainAsPublished", 1, false, true, 0, 0, 2, 1, 1, ""},
        OptionsCase{"RetainHandlingOnlyNew", 1, false, false, 1, 0, 1, 1, 0, ""},
        OptionsCase{"RetainHandlingNever", 1, false, false, 2, 0, 0, 1, 0, ""},
        OptionsCase{"SubscriptionIdentifier", 1, false, false, 0, 7, 2, 1, 0, "7,"}),
    [](const auto& info) { return std::string(info.param.name); });

// No broker is needed, since the refusal comes from addSubscription() itself. Each step puts the
// previous bad value right before it sets the next, so exactly one thing is wrong per call.
TEST(SubscriptionOptionsRefusalTest, AQosOrRetainHandlingOutOfRangeRecordsNothing)
{
    OptionsClient client;
    connectMqtt5(client, "kel-options-refused");
    SubscriptionOptions options;
    options.qos = 3;
    EXPECT_EQ(client.addSubscription("a/b", options), MOSQ_ERR_INVAL);
    options.qos = 1;
    options.retainHandling = 3;
    EXPECT_EQ(client.addSubscription("a/b", options), MOSQ_ERR_INVAL);
    // The options are valid again here; what is refused is the filter, because "#" may stand only
    // at the end.
    options.retainHandling = 0;
    EXPECT_EQ(client.addSubscription("a/#/b", options), MOSQ_ERR_INVAL);
    EXPECT_TRUE(client.records().empty());
}

// Under MQTT 3.1.1 a record with MQTT 5 parts still subscribes its filter.
TEST(SubscriptionOptionsRefusalTest, Mqtt311IssuesTheFilterAtItsQos)
{
    Broker broker;
    broker.start();
    OptionsClient client;
    // Without setProtocol() the client keeps the protocol version that create() leaves it with.
    client.create("kel-options-311");
    SubscriptionOptions options;
    options.qos = 2;
    options.noLocal = true;
    ASSERT_EQ(options.properties.addSubscriptionIdentifier(4), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(client.addSubscription("old/topic", options), MOSQ_ERR_SUCCESS);
    // The first record carries a property and an option bit, this one bits alone. Its QoS stays at
    // the default of 1, so the two SUBACKs can be told apart as granted=2 and granted=1.
    SubscriptionOptions bitsOnly;
    bitsOnly.retainAsPublished = true;
    bitsOnly.retainHandling = 2;
    ASSERT_EQ(client.addSubscription("old/other", bitsOnly), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    client.startLibraryLoop();
    ASSERT_TRUE(client.events.waitFor("^subscribe mid=\\d+ granted=2$", 5s))
        << client.events.text() << broker.log().text();
    ASSERT_TRUE(client.events.waitFor("^subscribe mid=\\d+ granted=1$", 5s))
        << client.events.text() << broker.log().text();
    publishOnPlainPort("old/topic", "still");
    publishOnPlainPort("old/other", "other");
    EXPECT_TRUE(client.events.waitFor("^got still ", 5s)) << client.events.text();
    EXPECT_TRUE(client.events.waitFor("^got other ", 5s)) << client.events.text();
    // A broker that met a malformed SUBSCRIBE would close the connection, and that would show up
    // as a disconnect line.
    EXPECT_EQ(client.events.count("^disconnect "), 0u) << client.events.text();
}

TEST(RemoveSubscriptionTest, ARemovedRecordIsUnsubscribedAndTheOthersStillReceive)
{
    Broker broker;
    broker.start();
    OptionsClient client;
    connectMqtt5(client, "kel-remove");
    ASSERT_EQ(client.addSubscription("keep/a", SubscriptionOptions{}), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(client.addSubscription(0, "drop/b"), MOSQ_ERR_SUCCESS);
    EXPECT_EQ(client.removeSubscription("drop/b"), MOSQ_ERR_SUCCESS) << "not connected: records only";
    // Recorded a second time, so that the connect below issues two subscriptions and there is one
    // to remove while connected.
    ASSERT_EQ(client.addSubscription(0, "drop/b"), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    client.startLibraryLoop();
    ASSERT_TRUE(client.events.waitForCount("^subscribe mid=\\d+ granted=1$", 2, 5s))
        << client.events.text();

    EXPECT_EQ(client.removeSubscription("drop/b"), MOSQ_ERR_SUCCESS);
    // The record goes with the call, not with the broker's answer: a second removal finds nothing,
    // whether or not the UNSUBACK has come.
    EXPECT_EQ(client.removeSubscription("drop/b"), MOSQ_ERR_NOT_FOUND);
    EXPECT_EQ(client.removeSubscription("drop/+"), MOSQ_ERR_NOT_FOUND);
    // Until the UNSUBACK has come the broker may still deliver on drop/b, so the publishes below
    // have to wait for it.
    ASSERT_TRUE(client.events.waitFor("^unsubscribe mid=\\d+$", 5s)) << client.events.text();
    using Records = std::vector<std::pair<int, std::string>>;
    // Each pair holds a mid and its filter, and findSubscription() takes that same mid. With one
    // record left, a number 1000 higher belongs to none.
    const Records records = client.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].second, "keep/a");
    EXPECT_EQ(client.findSubscription(records[0].first)->topic, "keep/a");
    EXPECT_FALSE(client.findSubscription(records[0].first + 1000));

    // The unwanted message goes first: once "kept" has arrived, a delivery of "dropped" would have
    // come before it, and no extra sleep is needed.
    publishOnPlainPort("drop/b", "dropped");
    publishOnPlainPort("keep/a", "kept");
    ASSERT_TRUE(client.events.waitFor("^got kept ", 5s)) << client.events.text();
    EXPECT_EQ(client.events.count("^got dropped "), 0u) << client.events.text();
}

TEST(DisconnectKeepingSubscriptionsTest, TheNextConnectSubscribesTheRecordsAgain)
{
    Broker broker;
    broker.start();
    OptionsClient client;
    connectMqtt5(client, "");  // a clean session: the broker forgets the subscription
    ASSERT_EQ(client.addSubscription(0, "kept/topic"), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    client.startLibraryLoop();
    ASSERT_TRUE(client.events.waitFor("^subscribe mid=\\d+ granted=1$", 5s));

    ASSERT_EQ(client.disconnectKeepingSubscriptions(), MOSQ_ERR_SUCCESS);
    ASSERT_TRUE(client.events.waitFor("^disconnect rc=0 props=null$", 5s)) << client.events.text();
    // With force set to false this joins the library's thread, which ends by itself only after a
    // requested disconnect. The old thread has to be gone before the loop is started again below.
    mosquitto_loop_stop(client.m_mosq, false);
    EXPECT_EQ(client.records().size(), 1u);
    ASSERT_EQ(client.reconnect(), MOSQ_ERR_SUCCESS);
    client.startLibraryLoop();
    // The count runs over the whole test: one SUBACK from the first connection and one from the
    // second, which the kept record alone brings about.
    ASSERT_TRUE(client.events.waitForCount("^subscribe mid=\\d+ granted=1$", 2, 5s))
        << client.events.text();
    publishOnPlainPort("kept/topic", "again");
    EXPECT_TRUE(client.events.waitFor("^got again ", 5s)) << client.events.text();
}

// In "$share/workers/jobs/#" the group is "workers" and the filter "jobs/#"; the broker gives each
// message to one member of the group.
TEST(SharedSubscriptionTest, TwoConsumersOfAGroupSplitAFlow)
{
    Broker broker;
    broker.start();
    OptionsClient first;
    OptionsClient second;
    for (OptionsClient* client : {&first, &second}) {
        connectMqtt5(*client, "");
        ASSERT_EQ(client->addSubscription("$share/workers/jobs/#", SubscriptionOptions{}),
                  MOSQ_ERR_SUCCESS);
        ASSERT_EQ(client->connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
        client->startLibraryLoop();
        // Both consumers must be in the group before the first job is published, or the first one
        // could receive them all.
        ASSERT_TRUE(client->events.waitFor("^subscribe mid=\\d+ granted=1$", 5s))
            << client->events.text();
    }
    constexpr std::size_t kJobs = 10;
    for (std::size_t n = 0; n < kJobs; ++n) {
        publishOnPlainPort("jobs/new", "job" + std::to_string(n));
    }
    const auto received = [&] {
        return first.events.count("^got job") + second.events.count("^got job");
    };
    // Polls the sum of both logs, as neither client can know alone when all ten jobs have arrived;
    // it gives up after five seconds.
    for (Clock::time_point end = Clock::now() + 5s; received() < kJobs && Clock::now() < end;) {
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(200ms);  // for a message delivered twice
    // Fewer than ten would mean a lost job, more a job given to both. How the broker divides them
    // is left open: each consumer only has to get at least one.
    EXPECT_EQ(received(), kJobs) << first.events.text() << second.events.text();
    EXPECT_GT(first.events.count("^got job"), 0u);
    EXPECT_GT(second.events.count("^got job"), 0u);
}

struct ExpiryCase {
    const char* name;
    friend void PrintTo(const ExpiryCase& c, std::ostream* os) { *os << c.name; }
    std::optional<uint32_t> setting;         // setSessionExpiry, or the default
    std::optional<uint32_t> connectProperty;  // a Session Expiry Interval in connect()'s own
    // Time between the publish and the reconnect, to be compared with the expiry interval.
    Clock::duration away;
    int sessionPresent;
};

class SessionExpiryTest : public ::testing::TestWithParam<ExpiryCase> {};

// A QoS 1 message published while the client is away reaches it after the
// reconnect exactly when the broker kept its session.
TEST_P(SessionExpiryTest, TheBrokerKeepsTheSessionAsLongAsTheSettingSays)
{
    const ExpiryCase& c = GetParam();
    Broker broker;
    broker.start();
    OptionsClient client;
    connectMqtt5(client, "kel-expiry");
    if (c.setting) {
        client.setSessionExpiry(*c.setting);
    }
    // UINT32_MAX is the MQTT 5 value for a session that never expires, and it is what a client
    // reports when nothing was set.
    EXPECT_EQ(client.sessionExpiry(), c.setting.value_or(UINT32_MAX));
    ASSERT_EQ(client.addSubscription(0, "expiry/topic"), MOSQ_ERR_SUCCESS);
    PropertyList props;
    if (c.connectProperty) {
        ASSERT_EQ(props.addSessionExpiry(*c.connectProperty), MOSQ_ERR_SUCCESS);
    }
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, "", props), MOSQ_ERR_SUCCESS);
    client.startLibraryLoop();
    ASSERT_TRUE(client.events.waitFor("^subscribe mid=\\d+ granted=1$", 5s))
        << client.events.text();
    // As the registry is empty afterwards, the reconnect has no record to subscribe. The message
    // can then arrive only through a session that the broker kept.
    ASSERT_EQ(client.disconnect(), MOSQ_ERR_SUCCESS);  // empties the registry, not the session
    ASSERT_TRUE(client.events.waitFor("^disconnect rc=0 props=null$", 5s));
    mosquitto_loop_stop(client.m_mosq, false);
    // QoS 1 matters here: a broker need not queue QoS 0 messages for a client that is away.
    runOrThrow({kMosquittoPub, "-h", "127.0.0.1", "-p", std::to_string(kPlainPort), "-q", "1",
                "-t", "expiry/topic", "-m", "while away"});
    std::this_thread::sleep_for(c.away);

    ASSERT_EQ(client.reconnect(), MOSQ_ERR_SUCCESS);
    client.startLibraryLoop();
    ASSERT_TRUE(client.events.waitForCount("^flags ", 2, 5s)) << client.events.text();
    // Index 0 is the first connect; index 1 is the reconnect, whose flag tells whether the session
    // survived.
    EXPECT_EQ(client.events.matching("^flags ").at(1).text, "flags " + std::to_string(c.sessionPresent))
        << client.events.text() << broker.log().text();
    if (c.sessionPresent == 1) {
        EXPECT_TRUE(client.events.waitFor("^got while away ", 5s)) << client.events.text();
    } else {
        // Nothing announces that a message will not come, so the test gives a wrong delivery half
        // a second to show up.
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(client.events.count("^got "), 0u) << client.events.text();
    }
}

// An interval of 3 s survives an immediate return but not 4.5 s away. In the last row the 0 in
// connect()'s own properties overrides the setting of 3, so the session ends with the connection.
INSTANTIATE_TEST_SUITE_P(
    Settings, SessionExpiryTest,
    ::testing::Values(ExpiryCase{"DefaultNeverExpires", std::nullopt, std::nullopt, 0s, 1},
                      ExpiryCase{"Zero", 0u, std::nullopt, 0s, 0},
                      ExpiryCase{"ThreeSecondsBackInTime", 3u, std::nullopt, 0s, 1},
                      ExpiryCase{"ThreeSecondsOver", 3u, std::nullopt, 4500ms, 0},
                      ExpiryCase{"ConnectPropertyWins", 3u, 0u, 0s, 0}),
    [](const auto& info) { return std::string(info.param.name); });
