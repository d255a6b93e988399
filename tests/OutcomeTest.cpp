// Outcomes of publish, subscribe and unsubscribe against a real broker:
// one per operation, whatever the broker and the program do meanwhile.

#include "ResidentMemory.h"
#include "Broker.h"
#include "LoopOnThread.h"
#include "LoopedClient.h"
#include "RecordingClient.h"
#include "SilentListener.h"
#include <kelmosquitto/Completion.h>
#include <kelmosquitto/PropertyList.h>
#include <kelmosquitto/SubscriptionOptions.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace testsupport;

namespace {

// Exercises the client's outcome callbacks against a broker that is started, frozen, stopped or
// killed, and against a listener that stays silent. Most tests follow one path: a LoopedClient
// connects and its loop starts, operations are issued with callbacks, the broker is disturbed, and
// the outcomes are collected. OutcomeCounter tallies outcomes by operation index under a mutex,
// because callbacks and assertions can run on different threads, while a Completion gives the test
// something to block on. Waits for an expected answer are bounded by kAnswerTime or an explicit
// limit, and a short sleep before the final count leaves a duplicate time to show up.
constexpr auto kAnswerTime = std::chrono::milliseconds(10000);

// Sets the protocol version before connecting, because the CONNECT packet carries it. The result
// is connect()'s own code. The CONNACK is handled later, once a loop runs, so success here does
// not mean that the broker has accepted the client.
int connectPlain(KelMosquitto& client, int version = MQTT_PROTOCOL_V311)
{
    mosquitto_int_option(client.m_mosq, MOSQ_OPT_PROTOCOL_VERSION, version);
    return client.connect("127.0.0.1", kPlainPort, 60, "");
}

// Counts the outcomes each operation got, by index, so that a second or a
// missing one shows.
class OutcomeCounter {
public:
    // One zeroed count per operation. The vector keeps this size for the counter's life, so
    // waitAll() can read the size without the lock.
    explicit OutcomeCounter(std::size_t operations) : m_counts(operations) {}
    OnOutcome callback(std::size_t index)
    {
        // The callback keeps a pointer to this counter, so the counter must outlive every
        // operation that may still report. The index is not checked and must be below the number
        // given to the constructor.
        return [this, index](const Outcome& outcome) {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_counts[index];
            m_outcomes.push_back(outcome);
        };
    }
    // Waits until every operation has an outcome; true then.
    bool waitAll(Clock::duration timeout)
    {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            // Compares the number of outcomes with the number of operations, not which operation
            // got them. With two operations, two outcomes for the first and none for the second
            // also end the wait, so tests call notOnce() as well: there the counts {2, 0} give 2.
            // The mutex is not held here, since total() locks it itself.
            if (total() >= m_counts.size()) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    std::size_t total()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_outcomes.size();
    }
    // Operations that got other than exactly one outcome.
    std::size_t notOnce()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::size_t n = 0;
        for (const int count : m_counts) {
            // The comparison adds 0 or 1, so an operation counts once however far off it is: the
            // counts {1, 0, 3} give 2.
            n += count != 1;
        }
        return n;
    }
    std::vector<Outcome> outcomes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A copy made under the lock, so a test can walk it while a loop thread still adds
        // outcomes. The order is that of arrival, not of the operation indexes.
        return m_outcomes;
    }

private:
    std::mutex m_mutex;
    std::vector<int> m_counts;
    std::vector<Outcome> m_outcomes;
};

// Hands each outcome to both callbacks: a counter and a Completion to wait on.
OnOutcome toBoth(OnOutcome first, OnOutcome second)
{
    // The order matters to callers that pass the counter first and the Completion second: by the
    // time the Completion lets a waiting test go on, the counter already has that outcome.
    return [first = std::move(first), second = std::move(second)](const Outcome& outcome) {
        first(outcome);
        second(outcome);
    };
}

// connect() to the plain listener, the loop started, and the CONNACK in.
::testing::AssertionResult startConnected(LoopedClient& looped, int version = MQTT_PROTOCOL_V311)
{
    const int rc = connectPlain(looped.client(), version);
    if (rc != MOSQ_ERR_SUCCESS) {
        return ::testing::AssertionFailure() << "connect: " << rc;
    }
    looped.start();
    const Outcome connected = looped.client().waitConnected(kAnswerTime);
    if (!connected.succeeded()) {
        return ::testing::AssertionFailure() << connected.reason;
    }
    return ::testing::AssertionSuccess();
}

// The parameter is the kind of loop that drives the client, so the same test body runs once for
// each kind listed in the instantiation below.
class OutcomeLoopTest : public ::testing::TestWithParam<LoopKind> {};

// Adds "props NAME=VALUE... id=N..." for each message: its user properties
// and subscription identifiers.
class PropertyRecorder : public RecordingClient {
public:
    void onMessage(const mosquitto_message* message, const mosquitto_property* props) override
    {
        // The base class records its own event first, so the props line follows it in the log.
        // User properties come before identifiers, each in list order: a=1, b=2 and identifier 7
        // give "props a=1 b=2 id=7", which the value type test matches as a whole line.
        RecordingClient::onMessage(message, props);
        std::string line = "props";
        for (const UserProperty& property : PropertyList::userProperties(props)) {
            line += " " + property.name + "=" + property.value;
        }
        for (const uint32_t identifier : PropertyList::subscriptionIdentifiers(props)) {
            line += " id=" + std::to_string(identifier);
        }
        events.add(line);
    }
};

}  // namespace

// Under each loop: QoS 0, 1 and 2 publishes, a subscribe and an unsubscribe
// each succeed once, with the broker's code.
TEST_P(OutcomeLoopTest, EachOperationSucceedsOnceWithTheBrokersCode)
{
    Broker broker;
    broker.start();
    LoopedClient looped(GetParam());
    KelMosquitto& client = looped.client();
    ASSERT_TRUE(startConnected(looped, MQTT_PROTOCOL_V5));

    Completion subscribed;
    ASSERT_EQ(client.subscribeWithOutcome("outcome/#", 2, 0, nullptr, subscribed.callback()),
              MOSQ_ERR_SUCCESS);
    // The subscription must be in place before anything is published, since the broker's answer to
    // a publish under MQTT 5 can depend on whether a subscriber matches.
    ASSERT_EQ(subscribed.wait(kAnswerTime), Completion::Wait::Done);
    EXPECT_TRUE(subscribed.outcome().succeeded()) << subscribed.outcome().reason;
    // One entry for the one topic filter: the QoS the broker granted, here the full 2 that was
    // asked for.
    EXPECT_EQ(subscribed.outcome().granted, std::vector<int>{2});

    OutcomeCounter counter(3);
    // The QoS doubles as the operation index, so a wrong count in slot 1 would point at the QoS 1
    // publish.
    for (int qos = 0; qos <= 2; ++qos) {
        EXPECT_EQ(client.publishWithOutcome("outcome/" + std::to_string(qos), "x", qos, false,
                                            nullptr, counter.callback(qos)),
                  MOSQ_ERR_SUCCESS);
    }
    ASSERT_TRUE(counter.waitAll(kAnswerTime));
    // Under MQTT 5 with a subscriber (this client) the broker answers 0.
    for (const Outcome& outcome : counter.outcomes()) {
        EXPECT_TRUE(outcome.succeeded()) << outcome.reason;
        EXPECT_EQ(outcome.code, 0);
    }

    Completion unsubscribed;
    ASSERT_EQ(client.unsubscribeWithOutcome("outcome/#", nullptr, unsubscribed.callback()),
              MOSQ_ERR_SUCCESS);
    ASSERT_EQ(unsubscribed.wait(kAnswerTime), Completion::Wait::Done);
    EXPECT_TRUE(unsubscribed.outcome().succeeded());
    // waitAll() stops at the third outcome, so a late duplicate would be missed without this
    // pause.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(counter.notOnce(), 0u);
    // Completed messages must also leave the client's own accounting, or they would go on using up
    // the queue limit.
    EXPECT_EQ(client.heldMessages(), 0u);
}

// The last argument turns each loop kind into the test name's suffix, so a failure shows which
// loop it happened under.
INSTANTIATE_TEST_SUITE_P(Loops, OutcomeLoopTest,
                         ::testing::Values(LoopKind::Library, LoopKind::Thread, LoopKind::Draining),
                         [](const auto& info) { return std::string(loopName(info.param)); });

// A frozen broker: the wait returns at its timeout and leaves the publish
// running; the outcome comes once the broker goes on.
TEST(OutcomeTest, AWaitReturnsAtItsTimeoutAndTheOutcomeComesOnceTheBrokerResumes)
{
    Broker broker;
    broker.start();
    LoopedClient looped(LoopKind::Draining);
    KelMosquitto& client = looped.client();
    ASSERT_TRUE(startConnected(looped));

    broker.freeze();
    OutcomeCounter counter(1);
    Completion published;
    // The connection is still open while the broker is frozen, so the publish is accepted. QoS 1
    // completes on the broker's PUBACK, which cannot come before the thaw.
    ASSERT_EQ(client.publishWithOutcome("frozen/topic", "x", 1, false, nullptr,
                                        toBoth(counter.callback(0), published.callback())),
              MOSQ_ERR_SUCCESS);
    const auto before = Clock::now();
    EXPECT_EQ(published.wait(std::chrono::milliseconds(500)), Completion::Wait::TimedOut);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before);
    // The wait may not return early, and it gets 100 ms of slack for scheduling on top of its 500
    // ms.
    EXPECT_GE(waited.count(), 500);
    EXPECT_LE(waited.count(), 600);
    // A timeout ends the wait and not the operation: the same Completion is waited on again below
    // and must then be done.
    EXPECT_FALSE(published.done());

    broker.thaw();
    ASSERT_EQ(published.wait(kAnswerTime), Completion::Wait::Done);
    EXPECT_TRUE(published.outcome().succeeded()) << published.outcome().reason;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(counter.notOnce(), 0u);
}

// A QoS 1 message published while the broker is gone completes once after
// the reconnect, whether the broker kept the session or not: libmosquitto
// sends it again either way.
TEST(OutcomeTest, AMessagePublishedWhileTheBrokerIsGoneCompletesOnceAfterTheReconnect)
{
    for (const bool persistent : {true, false}) {
        SCOPED_TRACE(persistent ? "broker with persistence" : "broker without persistence");
        BrokerConfig config;
        config.persistent = persistent;
        Broker broker(config);
        broker.start();
        LoopedClient looped(LoopKind::Draining, "outcome-restart");
        KelMosquitto& client = looped.client();
        // Both delays are 1 and growth is off, so the gap between attempts stays short and a
        // reconnect fits within kAnswerTime once the broker is back.
        client.setReconnectDelay(1, 1, false);
        ASSERT_TRUE(startConnected(looped));

        if (persistent) {
            broker.stop();  // saves the session
        } else {
            broker.kill();
        }
        OutcomeCounter counter(1);
        Completion published;
        // A zero timeout makes waitConnected() a query of the current state. The client notices
        // the lost connection a little later than the broker's end, so this polls for up to 100
        // times 20 ms, about 2 s. Publishing sooner could still find the old connection and not
        // return MOSQ_ERR_NO_CONN.
        for (int i = 0; i < 100 && client.waitConnected(std::chrono::milliseconds(0)).succeeded();
             ++i) {
            std::this_thread::sleep_for(20ms);
        }
        // MOSQ_ERR_NO_CONN is not a refusal here: the message is kept and its callback stays
        // pending, as the timed-out wait below and the success after the restart show.
        EXPECT_EQ(client.publishWithOutcome("restart/topic", "x", 1, false, nullptr,
                                            toBoth(counter.callback(0), published.callback())),
                  MOSQ_ERR_NO_CONN);
        EXPECT_EQ(published.wait(std::chrono::milliseconds(300)), Completion::Wait::TimedOut);
        // After a lost connection the query must report a failure with a reason, not the success
        // of the earlier connect.
        const Outcome down = client.waitConnected(std::chrono::milliseconds(0));
        EXPECT_EQ(down.status, Outcome::Status::Failed);
        EXPECT_FALSE(down.reason.empty());

        broker.start();
        ASSERT_EQ(published.wait(kAnswerTime), Completion::Wait::Done);
        EXPECT_TRUE(published.outcome().succeeded()) << published.outcome().reason;
        // Longer than the pauses elsewhere, because a message sent again after the reconnect is
        // the likeliest source of a second outcome.
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(counter.notOnce(), 0u);
    }
}

// Destruction with 1,000 publishes pending: 1,000 failures, each once,
// none later.
TEST(OutcomeTest, DestructionFailsEveryPendingPublishOnce)
{
    Broker broker;
    broker.start();
    // Declared outside the inner block so that it outlives the client, whose destruction still
    // calls into it.
    OutcomeCounter counter(1000);
    {
        LoopedClient looped(LoopKind::Library);
        KelMosquitto& client = looped.client();
        ASSERT_TRUE(startConnected(looped));
        // With the broker frozen no PUBACK arrives, so all 1,000 messages are still held when the
        // client goes away.
        broker.freeze();
        for (std::size_t i = 0; i < 1000; ++i) {
            ASSERT_EQ(client.publishWithOutcome("destroy/topic", "payload", 1, false, nullptr,
                                                counter.callback(i)),
                      MOSQ_ERR_SUCCESS);
        }
        EXPECT_EQ(client.heldMessages(), 1000u);
        EXPECT_EQ(counter.total(), 0u);
        // The loop ends before the client does, and stopping it must not settle the messages: the
        // cause checked below is Destroyed for each of them.
        looped.stop();
    }
    // Checked without a wait: the failures must have been delivered by the time the destructor
    // returns, since no loop is left to deliver them later.
    EXPECT_EQ(counter.total(), 1000u);
    EXPECT_EQ(counter.notOnce(), 0u);
    for (const Outcome& outcome : counter.outcomes()) {
        EXPECT_EQ(outcome.cause, Outcome::Cause::Destroyed);
        EXPECT_EQ(outcome.status, Outcome::Status::Failed);
    }
    // The broker now handles what had reached its socket. Its late answers must not produce
    // outcomes for a client that no longer exists.
    broker.thaw();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(counter.total(), 1000u);
}

// disconnect() with messages still unacknowledged fails them once, and the
// disconnect itself completes.
TEST(OutcomeTest, ADisconnectFailsWhatIsStillPendingAndCompletesItself)
{
    Broker broker;
    broker.start();
    LoopedClient looped(LoopKind::Draining);
    KelMosquitto& client = looped.client();
    ASSERT_TRUE(startConnected(looped));
    broker.freeze();
    OutcomeCounter counter(10);
    for (std::size_t i = 0; i < 10; ++i) {
        ASSERT_EQ(client.publishWithOutcome("disconnect/topic", "x", 1, false, nullptr,
                                            counter.callback(i)),
                  MOSQ_ERR_SUCCESS);
    }
    Completion disconnected;
    // The broker is still frozen at this point, so the disconnect has to complete without any
    // answer from it.
    ASSERT_EQ(client.disconnectWithOutcome(disconnected.callback()), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(disconnected.wait(kAnswerTime), Completion::Wait::Done);
    EXPECT_TRUE(disconnected.outcome().succeeded()) << disconnected.outcome().reason;
    ASSERT_TRUE(counter.waitAll(kAnswerTime));
    for (const Outcome& outcome : counter.outcomes()) {
        // The cause tells a deliberate disconnect apart from destruction, where the same pending
        // messages fail with Destroyed.
        EXPECT_EQ(outcome.cause, Outcome::Cause::Disconnected);
    }
    broker.thaw();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(counter.notOnce(), 0u);
    EXPECT_EQ(client.heldMessages(), 0u);
}

// The queue limit, in messages and in bytes: the first publish past it is
// refused with its code and a completion that says so.
TEST(OutcomeTest, TheFirstPublishPastTheQueueLimitIsRefused)
{
    struct Case {
        const char* name;
        QueueLimit limit;
        std::size_t accepted;  // publishes of 10 bytes (topic and payload) that fit
    };
    // Each publish weighs 10 bytes, 5 of topic and 5 of payload. Five messages make 50 bytes, far
    // below 1000, so the first case meets only the message limit. In the second, three make 30
    // bytes and a fourth would make 40, past 35, so only the byte limit applies.
    const Case cases[] = {
        {"by messages", {5, 1000}, 5},
        {"by bytes", {1000, 35}, 3},
    };
    // This listener never answers, so no message is acknowledged and what the client holds can
    // only grow.
    SilentListener silent(kPlainPort);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Before the client: its destruction fails what it holds.
        OutcomeCounter counter(c.accepted + 1);
        LoopedClient looped(LoopKind::Draining);
        KelMosquitto& client = looped.client();
        ASSERT_EQ(client.setQueueLimit(c.limit), MOSQ_ERR_SUCCESS);
        ASSERT_EQ(connectPlain(client), MOSQ_ERR_SUCCESS);
        looped.start();
        for (std::size_t i = 0; i < c.accepted; ++i) {
            const int rc = client.publishWithOutcome("limit", "12345", 1, false, nullptr,
                                                     counter.callback(i));
            // Either code means that the message was taken. Which one comes back depends on the
            // state of the connection, as no CONNACK arrives from this listener.
            EXPECT_TRUE(rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN) << rc;
        }
        EXPECT_EQ(counter.total(), 0u);
        EXPECT_EQ(client.publishWithOutcome("limit", "12345", 1, false, nullptr,
                                            counter.callback(c.accepted)),
                  MOSQ_ERR_NOMEM);
        // No wait is needed: a refused publish reports its outcome before the call returns, and
        // the messages accepted earlier stay pending.
        ASSERT_EQ(counter.total(), 1u);
        EXPECT_EQ(counter.outcomes()[0].cause, Outcome::Cause::QueueLimit);
        EXPECT_NE(counter.outcomes()[0].reason.find("limit"), std::string::npos);
        // The form without a callback is held to the same limit. Neither refused message is added
        // to the held count checked next.
        EXPECT_EQ(client.publish("limit", "12345", 1), MOSQ_ERR_NOMEM);
        EXPECT_EQ(client.heldMessages(), c.accepted);
    }
    LoopedClient other(LoopKind::Library);
    // A limit of zero messages and one above kMostMessages are both invalid. A rejected call
    // leaves the previous setting alone, so the default is still in force afterwards.
    EXPECT_EQ(other.client().setQueueLimit({0, 10}), MOSQ_ERR_INVAL);
    EXPECT_EQ(other.client().setQueueLimit({QueueLimit::kMostMessages + 1, 10}), MOSQ_ERR_INVAL);
    EXPECT_EQ(other.client().queueLimit().messages, QueueLimit().messages);
}

// A broker that accepts the connection and never reads: 30 s of publishing
// as fast as the client takes it keeps the memory flat.
TEST(OutcomeTest, MemoryStaysFlatWithASilentBroker)
{
    SilentListener silent(kPlainPort);
    LoopedClient looped(LoopKind::Draining);
    KelMosquitto& client = looped.client();
    ASSERT_EQ(connectPlain(client), MOSQ_ERR_SUCCESS);
    looped.start();
    const std::string payload(64, 'x');
    std::size_t refused = 0;
    std::size_t taken = 0;
    long afterFirstSeconds = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < 30s) {
        for (int qos = 0; qos <= 1; ++qos) {
            const int rc = client.publishWithOutcome("silent/topic", payload, qos, false, nullptr,
                                                     [](const Outcome&) {});
            // Everything but MOSQ_ERR_NOMEM counts as taken, including a message accepted without
            // a connection.
            rc == MOSQ_ERR_NOMEM ? ++refused : ++taken;
        }
        // Once the queue is full the publishes return at once. The short pause keeps this thread
        // from spinning without a break for the rest of the 30 s.
        if (refused > 0 && refused % 1000 == 0) {
            std::this_thread::sleep_for(1ms);
        }
        // The baseline is read once, after 5 s, so that start-up allocations and the filling of
        // the queue are not mistaken for growth.
        if (afterFirstSeconds == 0 && Clock::now() - start > 5s) {
            afterFirstSeconds = residentKilobytes();
        }
    }
    const long atEnd = residentKilobytes();
    std::printf("figures: silent broker for 30 s: taken=%zu refused=%zu held=%zu rss after 5 s=%ld "
                "KiB at 30 s=%ld KiB\n",
                taken, refused, client.heldMessages(), afterFirstSeconds, atEnd);
    EXPECT_LE(client.heldMessages(), QueueLimit().messages);
    // Without a refusal the limit was never reached, and flat memory would prove nothing about it.
    EXPECT_GT(refused, 0u);
    if (!sanitized()) {
        // The sanitizers keep freed memory in quarantine; the count above holds there too.
        EXPECT_LT(atEnd - afterFirstSeconds, 4096) << "grew by " << atEnd - afterFirstSeconds
                                                   << " KiB";
    }
}

// A wait from a handler returns an error at once instead of holding the loop.
TEST(OutcomeTest, AWaitFromAHandlerReturnsAnErrorAtOnce)
{
    Broker broker;
    broker.start();
    LoopedClient looped(LoopKind::Draining);
    KelMosquitto& client = looped.client();
    ASSERT_TRUE(startConnected(looped));
    broker.freeze();
    Completion pending;
    ASSERT_EQ(client.publishWithOutcome("handler/topic", "x", 1, false, nullptr, pending.callback()),
              MOSQ_ERR_SUCCESS);
    broker.thaw();

    std::promise<std::pair<Completion::Wait, std::chrono::milliseconds>> fromHandler;
    // Not attached to any operation, so it cannot become done. The wait on it can end only by its
    // timeout or by the check for being in a handler.
    Completion never;
    ASSERT_EQ(client.subscribeWithOutcome(
                  "handler/topic", 1, 0, nullptr,
                  [&](const Outcome&) {
                      const auto before = Clock::now();
                      // A wait that blocked would take the full 2000 ms, far from the 50 ms
                      // allowed below. The result goes out through the promise so that the
                      // assertions run on the test's thread.
                      const Completion::Wait wait = never.wait(std::chrono::milliseconds(2000));
                      fromHandler.set_value({wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       Clock::now() - before)});
                  }),
              MOSQ_ERR_SUCCESS);
    // The handler may already have set the value by now. The promise keeps it, so taking the
    // future this late loses nothing.
    auto result = fromHandler.get_future();
    ASSERT_EQ(result.wait_for(kAnswerTime), std::future_status::ready);
    const auto [wait, took] = result.get();
    EXPECT_EQ(wait, Completion::Wait::InHandler);
    EXPECT_LT(took.count(), 50);
    // The earlier publish still completes, which shows that the loop went on after the handler's
    // failed wait.
    EXPECT_EQ(pending.wait(kAnswerTime), Completion::Wait::Done);
}

// A subscription the broker refuses: its code in the completion, under
// MQTT 5 the reason code, under MQTT 3.1.1 0x80.
TEST(OutcomeTest, ASubscriptionTheBrokerRefusesCarriesItsCode)
{
    BrokerConfig config;
    config.refusedSubscriptions = "denied/#";
    Broker broker(config);
    broker.start();
    const std::pair<int, int> cases[] = {{MQTT_PROTOCOL_V5, MQTT_RC_NOT_AUTHORIZED},
                                         {MQTT_PROTOCOL_V311, 0x80}};
    for (const auto& [version, code] : cases) {
        SCOPED_TRACE(version);
        LoopedClient looped(LoopKind::Library);
        KelMosquitto& client = looped.client();
        ASSERT_TRUE(startConnected(looped, version));
        Completion allowed;
        Completion denied;
        // The allowed subscription is the control: it shows that the broker refuses by filter and
        // that one refusal does not spoil another subscription on the same connection.
        ASSERT_EQ(client.subscribeWithOutcome("allowed/x", 1, 0, nullptr, allowed.callback()),
                  MOSQ_ERR_SUCCESS);
        ASSERT_EQ(client.subscribeWithOutcome("denied/x", 1, 0, nullptr, denied.callback()),
                  MOSQ_ERR_SUCCESS);
        ASSERT_EQ(denied.wait(kAnswerTime), Completion::Wait::Done);
        ASSERT_EQ(allowed.wait(kAnswerTime), Completion::Wait::Done);
        EXPECT_TRUE(allowed.outcome().succeeded());
        EXPECT_EQ(denied.outcome().status, Outcome::Status::Refused);
        EXPECT_EQ(denied.outcome().code, code);
        // The granted list has one entry per filter and holds the broker's raw answer, so a
        // refusal puts the failure code where a QoS would otherwise be.
        EXPECT_EQ(denied.outcome().granted, std::vector<int>{code});
    }
}

// Four threads publish with completions while the broker restarts: every
// publish gets exactly one outcome, and every one is a success.
TEST(OutcomeTest, FourThreadsPublishingWhileTheBrokerRestartsGetOneOutcomeEach)
{
    BrokerConfig config;
    config.persistent = true;
    Broker broker(config);
    broker.start();
    LoopedClient looped(LoopKind::Library, "outcome-threads");
    KelMosquitto& client = looped.client();
    client.setReconnectDelay(1, 1, false);
    ASSERT_TRUE(startConnected(looped));

    constexpr std::size_t kThreads = 4;
    constexpr std::size_t kEach = 500;
    OutcomeCounter counter(kThreads * kEach);
    std::atomic<std::size_t> refused{0};
    std::vector<std::thread> publishers;
    for (std::size_t t = 0; t < kThreads; ++t) {
        publishers.emplace_back([&, t] {
            for (std::size_t i = 0; i < kEach; ++i) {
                // Gives each thread its own block of 500 slots: thread 2 at i = 10 uses 1010. No
                // two publishes share a slot, so a count other than 1 belongs to one message.
                const std::size_t index = t * kEach + i;
                const int rc = client.publishWithOutcome("threads/topic", std::to_string(index),
                                                         1, false, nullptr, counter.callback(index));
                // During the restart MOSQ_ERR_NO_CONN is expected and the message is still kept.
                // Any other error counts as a refusal, in an atomic because four threads write it.
                if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
                    ++refused;
                }
                if (i % 50 == 0) {
                    std::this_thread::sleep_for(2ms);
                }
            }
        });
    }
    std::this_thread::sleep_for(100ms);
    broker.stop();
    std::this_thread::sleep_for(200ms);
    broker.start();
    // The publishers use the counter, the client and the refusal count by reference, so they must
    // have ended before the final checks and before those objects go away.
    for (std::thread& publisher : publishers) {
        publisher.join();
    }
    // Allows 30 s rather than kAnswerTime, as 2,000 messages have to be acknowledged and the
    // client must reconnect first.
    ASSERT_TRUE(counter.waitAll(30s)) << counter.total();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(counter.notOnce(), 0u);
    EXPECT_EQ(refused.load(), 0u);
    for (const Outcome& outcome : counter.outcomes()) {
        EXPECT_TRUE(outcome.succeeded()) << outcome.reason;
    }
}

// QoS 0 messages that the library had not written when the connection
// ended are dropped by it: each fails once, none is left counted.
TEST(OutcomeTest, QosZeroMessagesNotWrittenWhenTheConnectionEndsFailOnce)
{
    constexpr std::size_t kMessages = 200;
    // Declared before the client, so it is destroyed after it and can still take outcomes that the
    // client's destruction may deliver.
    OutcomeCounter counter(kMessages);
    // Held by pointer so that the test can end the listener, and with it the connection, while the
    // client is still running.
    auto silent = std::make_unique<SilentListener>(kPlainPort);
    LoopedClient looped(LoopKind::Draining);
    KelMosquitto& client = looped.client();
    ASSERT_EQ(connectPlain(client), MOSQ_ERR_SUCCESS);
    looped.start();
    // More than the socket buffers take, within the queue limit's bytes.
    const std::string payload(64 * 1024, 'x');
    for (std::size_t i = 0; i < kMessages; ++i) {
        ASSERT_EQ(client.publishWithOutcome("silent/qos0", payload, 0, false, nullptr,
                                            counter.callback(i)),
                  MOSQ_ERR_SUCCESS);
    }
    std::this_thread::sleep_for(300ms);
    // At least one message must still be pending here, or closing the connection would have
    // nothing to drop.
    ASSERT_LT(counter.total(), kMessages) << "the socket took every message";
    silent.reset();  // resets the connection
    ASSERT_TRUE(counter.waitAll(kAnswerTime)) << counter.total();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(counter.notOnce(), 0u);
    EXPECT_EQ(client.heldMessages(), 0u);
    std::size_t failed = 0;
    for (const Outcome& outcome : counter.outcomes()) {
        failed += outcome.status == Outcome::Status::Failed;
    }
    // How many messages the socket took first varies, and those may have succeeded. So the test
    // asks for at least one failure rather than a fixed number.
    EXPECT_GT(failed, 0u);
}

// The forms that take the value types, as publish, connect and
// addSubscription do: each gets its outcome, and what it carries arrives whole.
TEST(OutcomeTest, TheValueTypeFormsCarryTheirOptionsAndProperties)
{
    Broker broker;
    broker.start();
    PropertyRecorder client;
    client.create("");
    ASSERT_EQ(client.setProtocol(MQTT_PROTOCOL_V5), MOSQ_ERR_SUCCESS);
    // Declared after the client, so the loop is destroyed before the client it drives.
    LoopOnThread loop(client);
    PropertyList connectProperties;
    ASSERT_EQ(connectProperties.addSessionExpiry(0), MOSQ_ERR_SUCCESS);
    Completion connected;
    // Issued before the loop starts, so the callback has to be registered by the time the CONNACK
    // can be read.
    ASSERT_EQ(client.connectWithOutcome("127.0.0.1", kPlainPort, 60, "", connectProperties,
                                        connected.callback()),
              MOSQ_ERR_SUCCESS);
    loop.start();
    ASSERT_EQ(connected.wait(kAnswerTime), Completion::Wait::Done);
    EXPECT_TRUE(connected.outcome().succeeded()) << connected.outcome().reason;

    SubscriptionOptions options;
    options.qos = 1;
    // The broker attaches this identifier to each message that matches the subscription, which is
    // how 7 reaches the props line checked below.
    ASSERT_EQ(options.properties.addSubscriptionIdentifier(7), MOSQ_ERR_SUCCESS);
    Completion subscribed;
    ASSERT_EQ(client.subscribeWithOutcome("form/#", options, subscribed.callback()),
              MOSQ_ERR_SUCCESS);
    ASSERT_EQ(subscribed.wait(kAnswerTime), Completion::Wait::Done);
    EXPECT_TRUE(subscribed.outcome().succeeded()) << subscribed.outcome().reason;
    EXPECT_EQ(subscribed.outcome().granted, std::vector<int>{1});

    PropertyList publishProperties;
    ASSERT_EQ(publishProperties.addUserProperty("a", "1"), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(publishProperties.addUserProperty("b", "2"), MOSQ_ERR_SUCCESS);
    Completion published;
    ASSERT_EQ(client.publishWithOutcome("form/x", "p", 1, false, publishProperties,
                                        published.callback()),
              MOSQ_ERR_SUCCESS);
    ASSERT_EQ(published.wait(kAnswerTime), Completion::Wait::Done);
    EXPECT_TRUE(published.outcome().succeeded()) << published.outcome().reason;
    // The publish can be acknowledged before the broker's copy comes back to this client, so the
    // test waits for the event. The anchored pattern also fails on a missing, extra or reordered
    // property.
    EXPECT_TRUE(client.events.waitFor("^props a=1 b=2 id=7$", 5s)) << client.events.text();

    // A retain handling outside 0 to 2 is refused before anything goes out.
    SubscriptionOptions refusedOptions;
    refusedOptions.retainHandling = 3;
    Completion refused;
    EXPECT_EQ(client.subscribeWithOutcome("form/#", refusedOptions, refused.callback()),
              MOSQ_ERR_INVAL);
    // Done without any wait: an argument error settles the Completion before the call returns,
    // with the same code in both places.
    EXPECT_TRUE(refused.done());
    EXPECT_EQ(refused.outcome().code, MOSQ_ERR_INVAL);
}
