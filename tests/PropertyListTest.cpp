// MQTT 5 properties as C++ values: each adder's property as a peer sees it
// on a publish and on a will, the readers on what a second client receives,
// refusals, and the list's copies and moves.

#include "Broker.h"
#include "DriverRuns.h"
#include "Process.h"
#include "RecordingClient.h"
#include "Tools.h"

#include <kelmosquitto/Completion.h>
#include <kelmosquitto/ErrorText.h>
#include <kelmosquitto/PropertyList.h>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

using namespace testsupport;

namespace {

// One adder, and how mosquitto_sub -F shows its property.
struct PropertyRow {
    // Used in failure messages to tell which row went wrong.
    const char* name;
    // A plain function pointer, to which the lambdas below convert because they capture nothing.
    // It returns the adder's result code.
    int (*add)(PropertyList& props);
    const char* format;    // mosquitto_sub's field
    std::string expected;  // ECMAScript pattern of the field's text
};

// The order of the rows ties three helpers together: rowWatcher() prints the fields in it,
// allRows() adds the properties in it and expectRows() compares by position. A new row's text must
// not contain "|". Correlation data is given with its length, since a plain C string would end at
// the zero byte.
const std::vector<PropertyRow> kRows = {
    {"ContentType", [](PropertyList& p) { return p.addContentType("text/plain"); }, "%C",
     "text/plain"},
    {"ResponseTopic", [](PropertyList& p) { return p.addResponseTopic("reply/here"); }, "%R",
     "reply/here"},
    {"CorrelationData",
     [](PropertyList& p) { return p.addCorrelationData(std::string_view("c\0d", 3)); }, "%D",
     std::string("c\0d", 3)},
    // The broker forwards what is left of it.
    {"MessageExpiry", [](PropertyList& p) { return p.addMessageExpiry(60); }, "%E", "(59|60)"},
    {"PayloadFormat", [](PropertyList& p) { return p.addPayloadFormat(1); }, "%F", "1"},
    {"UserPropertiesInOrder",
     [](PropertyList& p) {
         // "b" goes in before "a", so a peer that shows "b:2 a:1" proves that the order of adding
         // is kept and not sorted. The first failure is returned and ends the row.
         const int first = p.addUserProperty("b", "2");
         return first != MOSQ_ERR_SUCCESS ? first : p.addUserProperty("a", "1");
     },
     "%P", "b:2 a:1"},
};

// mosquitto_sub under MQTT 5 on topic, printing every row's field between bars.
ProcessOptions rowWatcher(const std::string& topic)
{
    // The topic comes first, which makes the full format "%t|%C|%R|%D|%E|%F|%P".
    std::string format = "%t";
    for (const PropertyRow& row : kRows) {
        format += std::string("|") + row.format;
    }
    ProcessOptions options = foreignSubscriber({"-V", "5", "-F", format});
    // Replaces the topic in the command line that foreignSubscriber() built. The fixed index
    // depends on the order of its arguments.
    options.argv[6] = topic;
    return options;
}

PropertyList allRows()
{
    PropertyList props;
    for (const PropertyRow& row : kRows) {
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns a list.
        EXPECT_EQ(row.add(props), MOSQ_ERR_SUCCESS) << row.name;
    }
    return props;
}

void expectRows(const std::string& line, const std::string& topic)
{
    // Splits at each bar and keeps empty fields: "a||b" gives "a", "" and "b". A property that did
    // not arrive therefore leaves its own field empty and does not shift the ones after it.
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (std::size_t bar = line.find('|'); bar != std::string::npos; bar = line.find('|', from)) {
        fields.push_back(line.substr(from, bar - from));
        from = bar + 1;
    }
    fields.push_back(line.substr(from));
    // Has to stop here on a mismatch, as the loop below indexes one field for each row after the
    // topic.
    ASSERT_EQ(fields.size(), kRows.size() + 1) << line;
    EXPECT_EQ(fields[0], topic);
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        // regex_match() has to cover the whole field, so the pattern "1" does not accept "10".
        EXPECT_TRUE(std::regex_match(fields[i + 1], std::regex(kRows[i].expected)))
            << kRows[i].name << ": " << fields[i + 1];
    }
}

// Reads every property of each received message through the readers.
class ReadingClient : public RecordingClient {
public:
    // The loop has to end while this is still a ReadingClient. Once this body is left, the
    // overrides below are gone, and a message arriving on the loop's thread would no longer reach
    // them.
    ~ReadingClient() override { stopLibraryLoop(); }

    void onConnect(int rc, int flags, const mosquitto_property* props) override
    {
        // Tells the limit that the broker set in its CONNACK. It is recorded before the base class
        // handles the connect, so it stands in the log ahead of the events that tests wait for.
        const std::optional<uint16_t> receive = PropertyList::receiveMaximum(props);
        events.add("connack receive-maximum=" + (receive ? std::to_string(*receive) : "none"));
        RecordingClient::onConnect(rc, flags, props);
    }

    void onMessage(const mosquitto_message* message, const mosquitto_property* props) override
    {
        std::string line = "read";
        // Values stand in brackets, so an empty text shows as "[]" and a missing one as "none".
        const auto text = [&line](const char* key, const std::optional<std::string>& value) {
            line += std::string(" ") + key + "=" + (value ? "[" + *value + "]" : "none");
        };
        // Generic, because the readers return integers of different widths. std::to_string() also
        // prints an 8-bit value as a number and not as a character.
        const auto number = [&line](const char* key, auto value) {
            line += std::string(" ") + key + "=" + (value ? std::to_string(*value) : "none");
        };
        text("content", PropertyList::contentType(props));
        text("response", PropertyList::responseTopic(props));
        text("correlation", PropertyList::correlationData(props));
        number("expiry", PropertyList::messageExpiry(props));
        number("format", PropertyList::payloadFormat(props));
        number("alias", PropertyList::topicAlias(props));
        // User properties and subscription identifiers may occur more than once, so each one adds
        // an entry of its own, in the order received. Without any, nothing is written, not even
        // "none".
        for (const UserProperty& property : PropertyList::userProperties(props)) {
            line += " user=" + property.name + ":" + property.value;
        }
        for (uint32_t identifier : PropertyList::subscriptionIdentifiers(props)) {
            line += " subscription=" + std::to_string(identifier);
        }
        // The "read" line precedes the base class's "message" line, so a test that has waited for
        // the message can count on the reading being there.
        events.add(line);
        RecordingClient::onMessage(message, props);
    }
};

// The library marks a connection usable only after onConnect, so a publish
// from another thread waits for the SUBACK of a record of this topic.
const char* const kSyncTopic = "sync/topic";

// How the list reaches the packet. The library sends a list that its adders
// did not build (a copy_all copy, a received list) with its first property
// alone, so copies and foreign lists are cases of their own.
enum class Packet { Publish, PublishCopy, PublishForeignList, Will };

// Serves both as the suffix of the test's name and as the printed parameter. Without a default
// label the compiler can warn when a new enumerator has no case.
const char* nameOf(Packet packet)
{
    switch (packet) {
    case Packet::Publish: return "Publish";
    case Packet::PublishCopy: return "PublishCopy";
    case Packet::PublishForeignList: return "PublishForeignList";
    case Packet::Will: return "Will";
    }
    return "";
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Packet.
// A failure then shows the name and not a bare value.
void PrintTo(Packet packet, std::ostream* os)
{
    *os << nameOf(packet);
}

}  // namespace

// The parameter selects the route alone; setup and expectations are the same for the four, so a
// difference in the result is due to how the list was passed.
class PropertyPacketTest : public ::testing::TestWithParam<Packet> {};

TEST_P(PropertyPacketTest, EachAddersPropertyReachesAPeer)
{
    Broker broker;
    broker.start();
    Process watcher(rowWatcher("props/topic"));
    // The message is not retained, so the watcher must be subscribed before anything is sent. The
    // broker's log line for the topic shows that it is.
    ASSERT_TRUE(broker.log().waitFor("\tprops/topic \\(QoS 0\\)$", 5s));

    RecordingClient client;
    client.create("kel-props");
    // Set before connecting, because CONNECT announces the protocol version, and properties exist
    // from MQTT 5 on.
    ASSERT_EQ(client.setProtocol(MQTT_PROTOCOL_V5), MOSQ_ERR_SUCCESS);
    const PropertyList props = allRows();
    if (GetParam() == Packet::Will) {
        // A will travels inside CONNECT, so it has to be set before connect(); the broker
        // publishes it once the connection breaks.
        ASSERT_EQ(client.setWill("props/topic", "gone", 0, false, props), MOSQ_ERR_SUCCESS);
    }
    ASSERT_EQ(client.addSubscription(0, kSyncTopic), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    client.startLibraryLoop();
    ASSERT_TRUE(client.events.waitFor("^subscribe mid=", 5s)) << client.events.text();
    if (GetParam() == Packet::Publish) {
        ASSERT_EQ(client.publish("props/topic", "here", 1, false, props), MOSQ_ERR_SUCCESS);
    } else if (GetParam() == Packet::PublishCopy) {
        // Copied twice, by the copy constructor and by copyOf() from a raw list, so that a
        // property lost in either one would show at the watcher.
        const PropertyList copy(props);
        ASSERT_EQ(client.publish("props/topic", "here", 1, false, PropertyList::copyOf(copy.get())),
                  MOSQ_ERR_SUCCESS);
    } else if (GetParam() == Packet::PublishForeignList) {
        mosquitto_property* foreign = nullptr;
        // The list now comes from the library's copy function and belongs to the test. It is freed
        // before the result is asserted, since a failing ASSERT would leave the function and leak
        // it.
        ASSERT_EQ(mosquitto_property_copy_all(&foreign, props.get()), MOSQ_ERR_SUCCESS);
        const int rc = client.publish("props/topic", "here", 1, false, foreign);
        mosquitto_property_free_all(&foreign);
        ASSERT_EQ(rc, MOSQ_ERR_SUCCESS);
    } else {
        // The connection breaks without a DISCONNECT.
        shutdown(mosquitto_socket(client.m_mosq), SHUT_RDWR);
    }
    ASSERT_TRUE(watcher.out().waitFor("^props/topic", 5s)) << broker.log().text();
    // at() throws if no line is there, and the first line is enough because each case sends a
    // single message.
    expectRows(watcher.out().texts().at(0), "props/topic");
}

INSTANTIATE_TEST_SUITE_P(Packets, PropertyPacketTest,
                         ::testing::Values(Packet::Publish, Packet::PublishCopy,
                                           Packet::PublishForeignList, Packet::Will),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

TEST(PropertyReaderTest, ASecondClientReadsEveryPropertyOfAMessage)
{
    Broker broker;
    broker.start();
    // Declared after the broker, so it is destroyed, and its loop stopped, while the broker still
    // exists.
    ReadingClient reader;
    reader.create("kel-props-reader");
    ASSERT_EQ(reader.setProtocol(MQTT_PROTOCOL_V5), MOSQ_ERR_SUCCESS);
    SubscriptionOptions options;
    // Not first in the list: the record's copy must carry every property.
    ASSERT_EQ(options.properties.addUserProperty("why", "reading"), MOSQ_ERR_SUCCESS);
    // The broker attaches this number to each message the subscription matches, which is how the
    // test learns that the second property of the list was sent.
    ASSERT_EQ(options.properties.addSubscriptionIdentifier(9), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(reader.addSubscription("read/#", options), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(reader.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    reader.startLibraryLoop();
    ASSERT_TRUE(reader.events.waitFor("^subscribe mid=\\d+ granted=1$", 5s))
        << reader.events.text();
    // mosquitto's default of 20 messages in flight.
    EXPECT_EQ(reader.events.count("^connack receive-maximum=20$"), 1u) << reader.events.text();

    RecordingClient writer;
    writer.create("kel-props-writer");
    ASSERT_EQ(writer.setProtocol(MQTT_PROTOCOL_V5), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(writer.addSubscription(0, kSyncTopic), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(writer.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    writer.startLibraryLoop();
    ASSERT_TRUE(writer.events.waitFor("^subscribe mid=", 5s)) << writer.events.text();
    PropertyList props = allRows();
    ASSERT_EQ(props.addUserProperty("b", "3"), MOSQ_ERR_SUCCESS);  // a repeated name
    // Sent together with a topic, the alias makes the broker remember 1 as "read/topic". That
    // holds for this connection alone, so both messages go through the same writer. The reader
    // sees "alias=none", since an alias is not passed on to subscribers.
    ASSERT_EQ(props.addTopicAlias(1), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(writer.publish("read/topic", "first", 1, false, props), MOSQ_ERR_SUCCESS);
    // The alias now stands for the topic: an empty one reaches the same subscribers.
    PropertyList aliasOnly;
    ASSERT_EQ(aliasOnly.addTopicAlias(1), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(writer.publish("", "second", 1, false, aliasOnly), MOSQ_ERR_SUCCESS);

    // Waiting for the second message is enough: the broker keeps the order of one publisher's
    // messages on a topic at the same QoS, so the first has arrived by then.
    ASSERT_TRUE(reader.events.waitFor("^message topic=read/topic payload=second$", 5s))
        << reader.events.text() << broker.log().text();
    const std::vector<Line> reads = reader.events.matching("^read ");
    ASSERT_EQ(reads.size(), 2u) << reader.events.text();
    // Kept as a string of its own, because a zero byte inside a literal would end the text when it
    // is joined to a std::string.
    const std::string zero(1, '\0');
    EXPECT_TRUE(std::regex_match(
        reads[0].text,
        std::regex("read content=\\[text/plain\\] response=\\[reply/here\\] correlation=\\[c" +
                   zero +
                   "d\\] expiry=(59|60) format=1 alias=none user=b:2 user=a:1 user=b:3 "
                   "subscription=9")))
        << reads[0].text;
    // An alias stands for the topic only. The first message's properties do not carry over, and
    // just the subscription identifier, which the broker adds, is there.
    EXPECT_EQ(reads[1].text,
              "read content=none response=none correlation=none expiry=none format=none "
              "alias=none subscription=9");
}

// A subscribe given a list that the library's adders did not build still
// sends every property: the identifier, second in the list, comes back.
TEST(PropertyReaderTest, ASubscribeWithAForeignListSendsItWhole)
{
    Broker broker;
    broker.start();
    ReadingClient reader;
    reader.create("kel-props-foreign");
    ASSERT_EQ(reader.setProtocol(MQTT_PROTOCOL_V5), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(reader.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    reader.startLibraryLoop();
    // This subscribe is sent directly and not kept as a record for a later connect, so the
    // connection must be up first.
    ASSERT_TRUE(reader.waitConnected(5s).succeeded()) << reader.events.text();

    PropertyList built;
    ASSERT_EQ(built.addUserProperty("why", "foreign"), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(built.addSubscriptionIdentifier(11), MOSQ_ERR_SUCCESS);
    mosquitto_property* foreign = nullptr;
    ASSERT_EQ(mosquitto_property_copy_all(&foreign, built.get()), MOSQ_ERR_SUCCESS);
    Completion subscribed;
    // The list stays the test's and is freed as soon as the call returns, without waiting for the
    // SUBACK. The result is checked after that, so a failure leaks nothing.
    const int rc = reader.subscribeWithOutcome("foreign/topic", 1, 0, foreign, subscribed.callback());
    mosquitto_property_free_all(&foreign);
    ASSERT_EQ(rc, MOSQ_ERR_SUCCESS);
    // The outcome is looked at only once the wait says Done; a timeout fails here and not with an
    // unset outcome below.
    ASSERT_EQ(subscribed.wait(5s), Completion::Wait::Done);
    ASSERT_TRUE(subscribed.outcome().succeeded()) << subscribed.outcome().reason;

    // The client is its own peer here: a broker also delivers a message to its publisher if that
    // client is subscribed.
    ASSERT_EQ(reader.publish("foreign/topic", "here", 1), MOSQ_ERR_SUCCESS);
    ASSERT_TRUE(reader.events.waitFor("^read .* subscription=11$", 5s)) << reader.events.text();
}

TEST(PropertyReaderTest, ANullListReadsAsNoneAndTheReasonStringIsRead)
{
    // A packet without properties reaches a handler as a null list. Readers of a single value
    // answer with an empty optional, readers of repeatable ones with an empty vector.
    EXPECT_FALSE(PropertyList::contentType(nullptr));
    EXPECT_FALSE(PropertyList::sessionExpiry(nullptr));
    EXPECT_TRUE(PropertyList::userProperties(nullptr).empty());
    EXPECT_TRUE(PropertyList::subscriptionIdentifiers(nullptr).empty());

    // Brokers send reason strings in CONNACK, SUBACK and DISCONNECT; a
    // property of the library's own stands in for one here.
    mosquitto_property* list = nullptr;
    ASSERT_EQ(mosquitto_property_add_string(&list, MQTT_PROP_REASON_STRING, "quota"),
              MOSQ_ERR_SUCCESS);
    ASSERT_EQ(mosquitto_property_add_int32(&list, MQTT_PROP_SESSION_EXPIRY_INTERVAL, 30),
              MOSQ_ERR_SUCCESS);
    // The list holds two properties, so the second one shows that a reader searches past the
    // first. The receive maximum asked for below is in neither place and reads as none.
    EXPECT_EQ(PropertyList::reasonString(list), std::optional<std::string>("quota"));
    EXPECT_EQ(PropertyList::sessionExpiry(list), std::optional<uint32_t>(30));
    EXPECT_FALSE(PropertyList::receiveMaximum(list));
    mosquitto_property_free_all(&list);
}

TEST(PropertyRefusalTest, AValueOrPacketThatCannotCarryThePropertyIsRefused)
{
    PropertyList props;
    // The length of 5 keeps the zero byte in the name, which MQTT forbids in a text. The byte 0xff
    // in the next case never occurs in valid UTF-8.
    EXPECT_EQ(props.addUserProperty(std::string("na\0me", 5), "v"), MOSQ_ERR_INVAL);
    EXPECT_EQ(props.addContentType("text/\xff"), MOSQ_ERR_MALFORMED_UTF8);
    // Binary data has a two-byte length, so 65535 bytes are the most it can hold; this is one
    // more.
    EXPECT_EQ(props.addCorrelationData(std::string(65536, 'c')), MOSQ_ERR_INVAL);
    EXPECT_EQ(props.addSubscriptionIdentifier(0), MOSQ_ERR_INVAL);
    // Identifiers run from 1 to 268435455, the largest number that four bytes of seven bits hold
    // (2^28 - 1). This is the first value above, as 0 is the one below.
    EXPECT_EQ(props.addSubscriptionIdentifier(268435456), MOSQ_ERR_INVAL);
    // The payload format is a flag: 0 for unspecified bytes, 1 for UTF-8 text.
    EXPECT_EQ(props.addPayloadFormat(2), MOSQ_ERR_INVAL);
    EXPECT_TRUE(props.empty()) << "a refused value adds nothing";

    RecordingClient client;
    client.create("kel-props-refused");
    ASSERT_EQ(client.setProtocol(MQTT_PROTOCOL_V5), MOSQ_ERR_SUCCESS);
    // The three lists are valid in themselves, yet each is offered to a packet that may not carry
    // it. The adders accept them, and the refusal comes from the call that would send them.
    PropertyList session;
    ASSERT_EQ(session.addSessionExpiry(10), MOSQ_ERR_SUCCESS);
    PropertyList identifier;
    ASSERT_EQ(identifier.addSubscriptionIdentifier(3), MOSQ_ERR_SUCCESS);
    PropertyList response;
    ASSERT_EQ(response.addResponseTopic("r"), MOSQ_ERR_SUCCESS);
    EXPECT_EQ(client.setWill("will/topic", "gone", 0, false, session), MOSQ_ERR_PROTOCOL);
    // No broker is running yet, so MOSQ_ERR_PROTOCOL shows that the list was checked before any
    // attempt to connect.
    EXPECT_EQ(client.connect("127.0.0.1", kPlainPort, 60, "", response), MOSQ_ERR_PROTOCOL);
    SubscriptionOptions options;
    options.properties = response;
    EXPECT_EQ(client.addSubscription("sub/topic", options), MOSQ_ERR_PROTOCOL);
    EXPECT_EQ(client.setProtocol(6), MOSQ_ERR_INVAL);
    // A refused version leaves the one set before in place.
    EXPECT_EQ(client.protocol(), MQTT_PROTOCOL_V5);

    Broker broker;
    broker.start();
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    client.startLibraryLoop();
    // Connected first, so that the refusals below cannot be confused with the error for a missing
    // connection.
    ASSERT_TRUE(client.events.waitFor("^connect rc=0$", 5s)) << client.events.text();
    // Refused before the library looks at the connection. A client may not send a subscription identifier in PUBLISH.
    EXPECT_EQ(client.publish("pub/topic", "x", 0, false, identifier), MOSQ_ERR_PROTOCOL);
    EXPECT_EQ(client.publish("pub/topic", "x", 0, false, session), MOSQ_ERR_PROTOCOL);
}

TEST(PropertyValueTest, CopiesAndMovesOwnTheirListsApart)
{
    PropertyList original;
    ASSERT_EQ(original.addUserProperty("k", "v"), MOSQ_ERR_SUCCESS);
    PropertyList copy(original);
    // Adding to the copy must leave the original without a content type; a shared list would show
    // it in both.
    ASSERT_EQ(copy.addContentType("c"), MOSQ_ERR_SUCCESS);
    EXPECT_NE(copy.get(), original.get());
    EXPECT_FALSE(PropertyList::contentType(original.get()));

    PropertyList assigned;
    ASSERT_EQ(assigned.addMessageExpiry(5), MOSQ_ERR_SUCCESS);
    assigned = copy;  // frees its own list
    // The expiry is gone because assignment replaces the old list and does not merge the two.
    EXPECT_FALSE(PropertyList::messageExpiry(assigned.get()));
    EXPECT_EQ(PropertyList::contentType(assigned.get()), std::optional<std::string>("c"));
    // Assigning through a reference avoids the compiler's warning about self-assignment. An
    // assignment that freed its list before copying would lose the user property counted below.
    const PropertyList& self = assigned;
    assigned = self;
    EXPECT_EQ(PropertyList::userProperties(assigned.get()).size(), 1u);

    // The address is remembered to show that both kinds of move hand over the very same list and
    // do not copy it.
    const mosquitto_property* list = copy.get();
    PropertyList moved(std::move(copy));
    EXPECT_EQ(moved.get(), list);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved from, empty
    PropertyList moveAssigned;
    // Gives the target a property of its own, which must be gone after the move.
    ASSERT_EQ(moveAssigned.addTopicAlias(2), MOSQ_ERR_SUCCESS);
    moveAssigned = std::move(moved);
    EXPECT_EQ(moveAssigned.get(), list);
    EXPECT_FALSE(PropertyList::topicAlias(moveAssigned.get()));

    // For a handler that wants to keep what it received: the library frees its list after the
    // callback, while this copy has its own. A null list gives an empty one.
    PropertyList handlerCopy = PropertyList::copyOf(original.get());
    EXPECT_EQ(PropertyList::userProperties(handlerCopy.get()).at(0).value, "v");
    EXPECT_TRUE(PropertyList::copyOf(nullptr).empty());
}

TEST(ReasonTextTest, NamesAnMqtt5ReasonCode)
{
    // The two functions cover separate sets of numbers, MQTT 5 reason codes and the library's
    // error codes. STREQ compares the text, where EQ would compare the pointers.
    EXPECT_STREQ(reasonText(MQTT_RC_SESSION_TAKEN_OVER), "Session taken over");
    EXPECT_STREQ(reasonText(MQTT_RC_TOPIC_ALIAS_INVALID), "Topic Alias invalid");
    EXPECT_STREQ(errorText(MOSQ_ERR_KEEPALIVE), "keep-alive timeout");
}
