// Requests and their answers between a Requester and Responders on real
// brokers: both forms (MQTT 5 properties, the MQTT 3.1.1 envelope), the
// deadline, answers that must not reach the program, and exactly one reply
// for every request while a responder or a broker goes away.

#include "Broker.h"
#include "PortBlock.h"
#include "ServiceLoop.h"
#include <kelmosquitto/Requester.h>
#include <kelmosquitto/Responder.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace testsupport;

namespace {

constexpr int kSecondPort = 1885;
const std::string kRequests = "rpc/requests";

BrokerList brokersOn(std::vector<int> ports)
{
    BrokerList list;
    for (const int port : ports) {
        list.add("127.0.0.1", port);
    }
    return list;
}

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Answers sent from threads of their own after a delay; the threads are
// joined when this goes, so declare it before the loops.
class LaterAnswers {
public:
    ~LaterAnswers()
    {
        for (std::thread& thread : m_threads) {
            thread.join();
        }
    }
    void send(Answer answer, std::string payload, std::chrono::milliseconds delay)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_threads.emplace_back([answer, payload, delay]() mutable {
            std::this_thread::sleep_for(delay);
            answer.send(payload);
        });
    }

private:
    std::mutex m_mutex;
    std::vector<std::thread> m_threads;
};

// Answers by payload: "throw" throws, "ignore" lets the answer go,
// "later" answers from another thread, anything else is echoed with the
// request's user property "tag" (MQTT 5).
Responder::Handler answerByPayload(LaterAnswers& later)
{
    return [&later](const IncomingRequest& request, Answer answer) {
        if (request.payload == "throw") {
            throw std::runtime_error("no such account");
        }
        if (request.payload == "ignore") {
            return;
        }
        if (request.payload == "later") {
            later.send(answer, "answered later", 50ms);
            return;
        }
        PropertyList props;
        for (const UserProperty& property : PropertyList::userProperties(request.properties.get())) {
            props.addUserProperty(property.name, property.value);
        }
        answer.send("echo " + request.payload, props);
    };
}

// Waits until a request is answered: the responders' subscriptions are in
// place on the broker.
bool answeredSoon(Requester& requester, const std::string& topic = kRequests)
{
    const Clock::time_point deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        const ReplyCompletion completion = requester.request(topic, "ping", 500ms);
        if (completion.wait(2s) == Completion::Wait::Done && completion.reply().answered()) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

Reply waitForReply(const ReplyCompletion& completion)
{
    EXPECT_EQ(completion.wait(10s), Completion::Wait::Done);
    return completion.reply();
}

// The replies of callback-form requests, by request number.
class ReplyLog {
public:
    OnReply callbackFor(int number, Clock::time_point sentAt)
    {
        return [this, number, sentAt](const Reply& reply) {
            const std::lock_guard<std::mutex> lock(m_mutex);
            Entry& entry = m_entries[number];
            ++entry.count;
            entry.status = reply.status;
            entry.payload = reply.payload;
            entry.sentAt = sentAt;
            entry.endedAt = Clock::now();
            m_changed.notify_all();
        };
    }
    // Waits until n requests have their reply.
    bool waitForReplies(std::size_t n, Clock::duration timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_entries.size() >= n; });
    }

    struct Entry {
        int count = 0;
        Reply::Status status = Reply::Status::Failed;
        std::string payload;
        Clock::time_point sentAt;
        Clock::time_point endedAt;
    };
    std::map<int, Entry> entries() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<int, Entry> m_entries;
};

class RequestFormTest : public ::testing::TestWithParam<int> {};

std::string protocolName(const ::testing::TestParamInfo<int>& info)
{
    return info.param == MQTT_PROTOCOL_V5 ? "Mqtt5" : "Mqtt311Envelope";
}

}  // namespace

// Each way a handler can answer reaches the requester, in either form.
TEST_P(RequestFormTest, EveryWayOfAnsweringReachesTheRequester)
{
    const bool bMqtt5 = GetParam() == MQTT_PROTOCOL_V5;
    Broker broker;
    broker.start();
    LaterAnswers later;
    ServiceLoop<Responder> responder(kRequests, "workers", answerByPayload(later));
    ServiceLoop<Requester> requester;
    ASSERT_EQ(responder.client().setProtocol(GetParam()), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(requester.client().setProtocol(GetParam()), MOSQ_ERR_SUCCESS);
    responder.start(brokersOn({kPlainPort}));
    requester.start(brokersOn({kPlainPort}));
    ASSERT_TRUE(answeredSoon(requester.client()));

    PropertyList tagged;
    tagged.addUserProperty("tag", "t1");
    const Reply echoed = waitForReply(requester.client().request(kRequests, "hello", 2s, tagged));
    ASSERT_TRUE(echoed.succeeded()) << echoed.reason;
    EXPECT_EQ(echoed.payload, "echo hello");
    const auto tag = KelMosquitto::findUserProperty(echoed.properties.get(), "tag");
    EXPECT_EQ(tag.has_value(), bMqtt5);

    struct Case {
        std::string payload;
        std::string answer;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"", "echo ", ""},
        {std::string("bin\0ary", 7), "echo " + std::string("bin\0ary", 7), ""},
        {"later", "answered later", ""},
        {"throw", "", "no such account"},
        {"ignore", "", "not answered"},
    };
    for (const Case& c : cases) {
        const Reply reply = waitForReply(requester.client().request(kRequests, c.payload, 2s));
        EXPECT_TRUE(reply.answered()) << c.payload << ": " << reply.reason;
        EXPECT_EQ(reply.payload, c.answer) << c.payload;
        EXPECT_EQ(reply.error, c.error) << c.payload;
    }
    EXPECT_EQ(requester.client().droppedReplies(), 0u);
    EXPECT_EQ(requester.client().inFlight(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Forms, RequestFormTest,
                         ::testing::Values(MQTT_PROTOCOL_V5, MQTT_PROTOCOL_V311), protocolName);

// A request that no one answers in time times out at its deadline, and the
// late answer never reaches the program; nor does a second answer.
TEST(RequestDeadlineTest, KeptWithinItsToleranceAndLateOrSecondAnswersAreDropped)
{
    Broker broker;
    broker.start();
    LaterAnswers later;
    ReplyLog log;
    // Answers 400 ms late.
    ServiceLoop<Responder> slow("rpc/slow", "", [&](const IncomingRequest&, Answer answer) {
        later.send(answer, "too late", 400ms);
    });
    // Two responders on one filter without a group: two answers each.
    ServiceLoop<Responder> first("rpc/twice", "", answerByPayload(later));
    ServiceLoop<Responder> second("rpc/twice", "", answerByPayload(later));
    ServiceLoop<Requester> requester;
    for (KelMosquitto* client : {static_cast<KelMosquitto*>(&slow.client()),
                                 static_cast<KelMosquitto*>(&first.client()),
                                 static_cast<KelMosquitto*>(&second.client()),
                                 static_cast<KelMosquitto*>(&requester.client())}) {
        ASSERT_EQ(client->setProtocol(MQTT_PROTOCOL_V5), MOSQ_ERR_SUCCESS);
    }
    slow.start(brokersOn({kPlainPort}));
    first.start(brokersOn({kPlainPort}));
    second.start(brokersOn({kPlainPort}));
    requester.start(brokersOn({kPlainPort}));
    ASSERT_TRUE(answeredSoon(requester.client(), "rpc/twice"));
    std::this_thread::sleep_for(200ms);  // the ping's second answer
    const uint64_t droppedBefore = requester.client().droppedReplies();

    std::vector<double> elapsed;
    constexpr int kTimedRequests = 5;
    for (int i = 0; i < kTimedRequests; ++i) {
        const Clock::time_point sentAt = Clock::now();
        ASSERT_EQ(requester.client().request("rpc/slow", "x", 200ms, PropertyList(),
                                             log.callbackFor(i, sentAt)),
                  MOSQ_ERR_SUCCESS);
        ASSERT_TRUE(log.waitForReplies(static_cast<std::size_t>(i + 1), 5s));
        elapsed.push_back(millisecondsSince(sentAt));
    }
    std::this_thread::sleep_for(500ms);  // every late answer has come
    for (const auto& entry : log.entries()) {
        EXPECT_EQ(entry.second.count, 1);
        EXPECT_EQ(entry.second.status, Reply::Status::TimedOut);
        const double ms =
            std::chrono::duration<double, std::milli>(entry.second.endedAt - entry.second.sentAt).count();
        EXPECT_GE(ms, 200.0);
        EXPECT_LT(ms, 250.0);
    }
    EXPECT_EQ(requester.client().droppedReplies() - droppedBefore, static_cast<uint64_t>(kTimedRequests));

    constexpr int kTwice = 20;
    for (int i = 0; i < kTwice; ++i) {
        const Reply reply = waitForReply(requester.client().request("rpc/twice", std::to_string(i), 2s));
        EXPECT_EQ(reply.payload, "echo " + std::to_string(i));
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(requester.client().droppedReplies() - droppedBefore,
              static_cast<uint64_t>(kTimedRequests + kTwice));
    std::sort(elapsed.begin(), elapsed.end());
    std::printf("deadline 200 ms: ended after %.1f to %.1f ms\n", elapsed.front(), elapsed.back());
}

// Failures that end a request before any answer: no subscriber (MQTT 5, at
// once), the limit on requests in flight, a request past its message
// expiry, a disconnect and the requester's end.
TEST(RequestFailureTest, EachEndsTheRequestOnceWithItsReason)
{
    Broker broker;
    broker.start();
    std::vector<Answer> held;
    std::mutex heldMutex;
    ServiceLoop<Responder> holding("rpc/hold", "", [&](const IncomingRequest&, Answer answer) {
        const std::lock_guard<std::mutex> lock(heldMutex);
        held.push_back(answer);
    });
    ReplyLog log;
    auto requester = std::make_unique<ServiceLoop<Requester>>();
    ASSERT_EQ(holding.client().setProtocol(MQTT_PROTOCOL_V5), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(requester->client().setProtocol(MQTT_PROTOCOL_V5), MOSQ_ERR_SUCCESS);
    holding.start(brokersOn({kPlainPort}));
    requester->start(brokersOn({kPlainPort}));
    ASSERT_TRUE(requester->client().waitConnected(5s).succeeded());

    const Clock::time_point sentAt = Clock::now();
    const Reply nobody = waitForReply(requester->client().request("rpc/nobody", "x", 5s));
    EXPECT_EQ(nobody.status, Reply::Status::NoSubscribers) << nobody.reason;
    EXPECT_EQ(nobody.code, 16);
    EXPECT_LT(millisecondsSince(sentAt), 1000.0);

    // The requester's own properties are not the program's to give.
    PropertyList ownTopic;
    ownTopic.addResponseTopic("elsewhere");
    const Reply refused = waitForReply(requester->client().request("rpc/hold", "x", 5s, ownTopic));
    EXPECT_EQ(refused.status, Reply::Status::Failed);
    EXPECT_EQ(refused.code, MOSQ_ERR_INVAL);
    // Nor is a reply topic that no topic or envelope field can hold.
    Requester longPrefix(std::string(65535, 'r'));
    const ReplyCompletion tooLong = longPrefix.request("rpc/hold", "x", 5s);
    ASSERT_TRUE(tooLong.done());
    EXPECT_EQ(tooLong.reply().status, Reply::Status::Failed);
    EXPECT_EQ(tooLong.reply().code, MOSQ_ERR_INVAL);

    // The held requests: an answer past the message expiry (1 s, the
    // timeout rounded up) is not sent.
    ASSERT_EQ(requester->client().setInFlightLimit(2), MOSQ_ERR_SUCCESS);
    requester->client().request("rpc/hold", "a", 1s, PropertyList(), log.callbackFor(0, Clock::now()));
    requester->client().request("rpc/hold", "b", 30s, PropertyList(), log.callbackFor(1, Clock::now()));
    EXPECT_EQ(requester->client().request("rpc/hold", "c", 30s, PropertyList(),
                                          log.callbackFor(2, Clock::now())),
              MOSQ_ERR_NOMEM);
    ASSERT_TRUE(log.waitForReplies(1, 1s));
    EXPECT_EQ(log.entries().at(2).status, Reply::Status::LimitReached);
    ASSERT_TRUE(log.waitForReplies(2, 3s));
    EXPECT_EQ(log.entries().at(0).status, Reply::Status::TimedOut);
    std::this_thread::sleep_for(100ms);  // the responder counts from the request's arrival
    {
        const std::lock_guard<std::mutex> lock(heldMutex);
        ASSERT_EQ(held.size(), 2u);
        EXPECT_TRUE(held[0].expired());
        EXPECT_EQ(held[0].send("late"), MOSQ_ERR_TIMEOUT);
        EXPECT_FALSE(held[1].expired());
    }

    // A disconnect ends the one still waiting.
    ASSERT_EQ(requester->client().disconnect(), MOSQ_ERR_SUCCESS);
    ASSERT_TRUE(log.waitForReplies(3, 3s));
    EXPECT_EQ(log.entries().at(1).status, Reply::Status::ClientGone);

    // And the requester's end, the ones made after it.
    requester->stop();
    ReplyCompletion orphan = requester->client().request("rpc/hold", "d", 30s);
    requester.reset();
    ASSERT_TRUE(orphan.done());
    EXPECT_EQ(orphan.reply().status, Reply::Status::ClientGone);
    for (const auto& entry : log.entries()) {
        EXPECT_EQ(entry.second.count, 1) << entry.first;
    }
    const std::lock_guard<std::mutex> lock(heldMutex);
    EXPECT_EQ(held[1].send("after"), MOSQ_ERR_SUCCESS);  // to a broker that takes it; no requester
}

// An answer refused at once (the responder holds its queue limit) gives its
// outcome with nothing of the responder held: the outcome may answer
// another request, and the last copy of one may go unanswered there.
TEST(RequestFailureTest, ARefusedAnswersOutcomeMayAnswerAgain)
{
    Broker broker;
    broker.start();
    std::vector<Answer> held;
    std::mutex heldMutex;
    ServiceLoop<Responder> holding("rpc/hold", "", [&](const IncomingRequest&, Answer answer) {
        const std::lock_guard<std::mutex> lock(heldMutex);
        held.push_back(answer);
    });
    ServiceLoop<Requester> requester;
    ASSERT_EQ(holding.client().setProtocol(MQTT_PROTOCOL_V5), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(requester.client().setProtocol(MQTT_PROTOCOL_V5), MOSQ_ERR_SUCCESS);
    holding.start(brokersOn({kPlainPort}));
    requester.start(brokersOn({kPlainPort}));
    ASSERT_TRUE(requester.client().waitConnected(5s).succeeded());
    ASSERT_TRUE(holding.client().waitConnected(5s).succeeded());
    for (const char* payload : {"a", "b", "c", "d"}) {
        requester.client().request("rpc/hold", payload, 30s);
    }
    const Clock::time_point deadline = Clock::now() + 5s;
    while (Clock::now() < deadline && [&] {
        const std::lock_guard<std::mutex> lock(heldMutex);
        return held.size() < 4;
    }()) {
        std::this_thread::sleep_for(10ms);
    }
    // Disconnected, the first answer waits for the reconnect and holds the limit.
    holding.stop();
    QueueLimit limit;
    limit.messages = 1;
    ASSERT_EQ(holding.client().setQueueLimit(limit), MOSQ_ERR_SUCCESS);
    std::vector<Answer> answers;
    {
        const std::lock_guard<std::mutex> lock(heldMutex);
        ASSERT_EQ(held.size(), 4u);
        answers.swap(held);
    }
    ASSERT_EQ(answers[0].send("a"), MOSQ_ERR_SUCCESS);
    std::vector<Outcome> outcomes;
    const int rc = answers[1].send("b", PropertyList(), [&](const Outcome& outcome) {
        outcomes.push_back(outcome);
        answers[2].fail("nested", [&](const Outcome& nested) { outcomes.push_back(nested); });
        answers.pop_back();  // the last copy of "d", unanswered
    });
    EXPECT_EQ(rc, MOSQ_ERR_NOMEM);
    ASSERT_EQ(outcomes.size(), 2u);
    for (const Outcome& outcome : outcomes) {
        EXPECT_EQ(outcome.cause, Outcome::Cause::QueueLimit) << outcome.reason;
    }
    EXPECT_TRUE(answers[2].answered());
}

namespace {

enum class Fault { ResponderKilled, BrokerKilled, BrokerFrozen, LinkCut };

// A fault, and whether the loops watch for a dead link (2 s).
using FaultCase = std::tuple<Fault, bool>;

const char* faultText(Fault fault)
{
    switch (fault) {
    case Fault::ResponderKilled: return "ResponderKilled";
    case Fault::BrokerKilled: return "BrokerKilled";
    case Fault::BrokerFrozen: return "BrokerFrozen";
    case Fault::LinkCut: return "LinkCut";
    }
    return "";
}

std::string faultName(const ::testing::TestParamInfo<FaultCase>& info)
{
    return std::string(faultText(std::get<0>(info.param))) + (std::get<1>(info.param) ? "DeadLinkWatched" : "");
}

class RequestFaultTest : public ::testing::TestWithParam<FaultCase> {};

}  // namespace

// Two brokers in a list, two responders sharing the requests, a requester
// keeping 50 requests in flight; then the fault on the first broker. Every
// request ends exactly once, with its own answer or a timeout, and answers
// come again after the fault: a frozen broker or a cut link shows after
// the keep-alive (5 s, so 7.5 s and more). Where the loops watch for a dead
// link (2 s) the requester, which awaits its PUBACKs, leaves within it, and
// a responder that awaits nothing probes its link and leaves within 3 s.
TEST_P(RequestFaultTest, EveryRequestEndsOnceAndAnswersComeAgain)
{
    const Fault fault = std::get<0>(GetParam());
    const bool bWatched = std::get<1>(GetParam());
    const auto deadLink = bWatched ? 2000ms : 0ms;
    if (fault == Fault::LinkCut && !PortBlock::unavailableReason().empty()) {
        GTEST_SKIP() << PortBlock::unavailableReason();
    }
    Broker first;
    BrokerConfig secondConfig;
    secondConfig.plainPort = kSecondPort;
    Broker second(secondConfig);
    first.start();
    second.start();
    const BrokerList list = brokersOn({kPlainPort, kSecondPort});

    ReplyLog log;
    auto echo = [](const IncomingRequest& request, Answer answer) { answer.send(request.payload); };
    auto responderA = std::make_unique<ServiceLoop<Responder>>(kRequests, "workers", echo);
    ServiceLoop<Responder> responderB(kRequests, "workers", echo);
    ServiceLoop<Requester> requester;
    for (KelMosquitto* client : {static_cast<KelMosquitto*>(&responderA->client()),
                                 static_cast<KelMosquitto*>(&responderB.client()),
                                 static_cast<KelMosquitto*>(&requester.client())}) {
        ASSERT_EQ(client->setProtocol(MQTT_PROTOCOL_V5), MOSQ_ERR_SUCCESS);
        ASSERT_EQ(client->setReconnectDelay(1, 1, false), MOSQ_ERR_SUCCESS);
    }
    responderA->start(list, false, 5, deadLink);
    responderB.start(list, false, 5, deadLink);
    requester.start(list, false, 5, deadLink);
    ASSERT_TRUE(answeredSoon(requester.client()));

    constexpr int kInFlight = 50;
    constexpr auto kTimeout = 3s;
    std::unique_ptr<PortBlock> cut;
    int sent = 0;
    const Clock::time_point start = Clock::now();
    Clock::time_point faultAt;
    bool bFaulted = false;
    std::optional<double> againMs;
    std::optional<double> movedMs;  // the requester's first reply after the fault
    while (Clock::now() - start < 40s) {
        if (!bFaulted && Clock::now() - start > 1s) {
            faultAt = Clock::now();
            bFaulted = true;
            switch (fault) {
            case Fault::ResponderKilled: responderA.reset(); break;
            case Fault::BrokerKilled: first.kill(); break;
            case Fault::BrokerFrozen: first.freeze(); break;
            case Fault::LinkCut: cut = std::make_unique<PortBlock>(kPlainPort); break;
            }
        }
        if (bFaulted && (!againMs || !movedMs)) {
            for (const auto& entry : log.entries()) {
                const bool bAnswered = entry.second.status == Reply::Status::Answered;
                const double ms =
                    std::chrono::duration<double, std::milli>(entry.second.endedAt - faultAt).count();
                if (entry.second.sentAt > faultAt && bAnswered && (!againMs || ms < *againMs)) {
                    againMs = ms;
                }
                if (entry.second.endedAt > faultAt &&
                    (entry.second.status == Reply::Status::NoSubscribers ||
                     (bAnswered && entry.second.sentAt > faultAt)) &&
                    (!movedMs || ms < *movedMs)) {
                    movedMs = ms;
                }
            }
        }
        if (againMs && Clock::now() - faultAt > std::chrono::milliseconds(static_cast<int>(*againMs)) + 1s) {
            break;
        }
        if (requester.client().inFlight() < kInFlight) {
            const int number = sent++;
            requester.client().request(kRequests, std::to_string(number), kTimeout, PropertyList(),
                                       log.callbackFor(number, Clock::now()));
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    ASSERT_TRUE(log.waitForReplies(static_cast<std::size_t>(sent), kTimeout + 2s));
    std::this_thread::sleep_for(300ms);  // no second reply comes
    std::map<Reply::Status, int> statuses;
    int worstMs = 0;
    for (const auto& entry : log.entries()) {
        EXPECT_EQ(entry.second.count, 1) << entry.first;
        ++statuses[entry.second.status];
        if (entry.second.status == Reply::Status::Answered) {
            EXPECT_EQ(entry.second.payload, std::to_string(entry.first));
        } else {
            EXPECT_TRUE(entry.second.status == Reply::Status::TimedOut ||
                        entry.second.status == Reply::Status::NoSubscribers)
                << static_cast<int>(entry.second.status);
        }
        worstMs = std::max(worstMs, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         entry.second.endedAt - entry.second.sentAt)
                                                         .count()));
    }
    EXPECT_EQ(log.entries().size(), static_cast<std::size_t>(sent));
    EXPECT_LE(worstMs, 3000 + 100);
    ASSERT_TRUE(againMs) << "no answer after the fault";
    const bool bSilent = fault == Fault::BrokerFrozen || fault == Fault::LinkCut;
    // Watched, the idle responders probe their link and leave too: within
    // a half and a whole timeout of silence (3 s) and a reconnect.
    EXPECT_LT(*againMs, bSilent && !bWatched ? 15000.0 : 3500.0);
    if (bSilent && !bWatched) {
        EXPECT_GT(*againMs, 7000.0) << "the keep-alive noticed the fault sooner than it can";
    }
    if (bSilent && bWatched) {
        ASSERT_TRUE(movedMs) << "no reply from the second broker";
        EXPECT_LT(*movedMs, 3500.0) << "the requester stayed on the silent broker";
        // The responders too, idle or not.
        std::this_thread::sleep_until(faultAt + 3500ms);
        EXPECT_EQ(responderA->loop().broker().port, kSecondPort) << "responder A stayed";
        EXPECT_EQ(responderB.loop().broker().port, kSecondPort) << "responder B stayed";
        RecordProperty("requesterMovedMs", std::to_string(*movedMs));
    }
    RecordProperty("answeredAgainMs", std::to_string(*againMs));
    std::printf("%s: %d requests, %d answered, %d timed out, %d without subscribers; answered again "
                "%.0f ms after the fault, the requester's first reply %.0f ms after it\n",
                faultName({GetParam(), 0}).c_str(), sent, statuses[Reply::Status::Answered],
                statuses[Reply::Status::TimedOut], statuses[Reply::Status::NoSubscribers], *againMs,
                movedMs.value_or(-1.0));
    cut.reset();
    if (fault == Fault::BrokerFrozen) {
        first.thaw();
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, RequestFaultTest,
                         ::testing::Values(FaultCase{Fault::ResponderKilled, false},
                                           FaultCase{Fault::BrokerKilled, false},
                                           FaultCase{Fault::BrokerFrozen, false},
                                           FaultCase{Fault::LinkCut, false},
                                           FaultCase{Fault::BrokerFrozen, true},
                                           FaultCase{Fault::LinkCut, true}),
                         faultName);

// Two responders of one group share the requests: each answers some, and
// every request is answered once.
TEST(RequestShareTest, TwoRespondersOfAGroupShareTheRequests)
{
    Broker broker;
    broker.start();
    ReplyLog log;
    std::atomic<int> byFirst{0};
    std::atomic<int> bySecond{0};
    ServiceLoop<Responder> first(kRequests, "workers", [&](const IncomingRequest& request, Answer answer) {
        ++byFirst;
        answer.send(request.payload);
    });
    ServiceLoop<Responder> second(kRequests, "workers", [&](const IncomingRequest& request, Answer answer) {
        ++bySecond;
        answer.send(request.payload);
    });
    ServiceLoop<Requester> requester;
    for (KelMosquitto* client : {static_cast<KelMosquitto*>(&first.client()),
                                 static_cast<KelMosquitto*>(&second.client()),
                                 static_cast<KelMosquitto*>(&requester.client())}) {
        ASSERT_EQ(client->setProtocol(MQTT_PROTOCOL_V5), MOSQ_ERR_SUCCESS);
    }
    first.start(brokersOn({kPlainPort}));
    second.start(brokersOn({kPlainPort}));
    requester.start(brokersOn({kPlainPort}));
    ASSERT_TRUE(answeredSoon(requester.client()));
    std::this_thread::sleep_for(200ms);
    byFirst = 0;
    bySecond = 0;
    constexpr int kRequestCount = 400;
    for (int i = 0; i < kRequestCount; ++i) {
        requester.client().request(kRequests, std::to_string(i), 5s, PropertyList(),
                                   log.callbackFor(i, Clock::now()));
    }
    ASSERT_TRUE(log.waitForReplies(kRequestCount, 10s));
    for (const auto& entry : log.entries()) {
        EXPECT_EQ(entry.second.status, Reply::Status::Answered);
        EXPECT_EQ(entry.second.payload, std::to_string(entry.first));
    }
    EXPECT_EQ(byFirst + bySecond, kRequestCount);
    EXPECT_GT(byFirst.load(), kRequestCount / 4);
    EXPECT_GT(bySecond.load(), kRequestCount / 4);
    EXPECT_EQ(requester.client().droppedReplies(), 0u);
}

// TCP_NODELAY on the sockets of a requester and a responder, and on a
// plain client's only once it asks; set before create() or after it.
TEST(TcpNoDelayTest, OnForRequestersAndRespondersAndOnRequestElsewhere)
{
    Broker broker;
    broker.start();
    const auto noDelay = [](KelMosquitto& client) {
        int value = -1;
        socklen_t length = sizeof(value);
        getsockopt(mosquitto_socket(client.m_mosq), IPPROTO_TCP, TCP_NODELAY, &value, &length);
        return value;
    };
    const auto connected = [](KelMosquitto& client) {
        return client.connect("127.0.0.1", kPlainPort, 60, "") == MOSQ_ERR_SUCCESS;
    };
    Requester requester;
    LaterAnswers later;
    Responder responder(kRequests, "", answerByPayload(later));
    KelMosquitto plain;
    KelMosquitto asked;
    KelMosquitto askedEarly;
    ASSERT_EQ(askedEarly.setTcpNoDelay(true), MOSQ_ERR_SUCCESS);
    for (KelMosquitto* client : {static_cast<KelMosquitto*>(&requester), static_cast<KelMosquitto*>(&responder),
                                 &plain, &asked, &askedEarly}) {
        client->create("");
    }
    ASSERT_EQ(asked.setTcpNoDelay(true), MOSQ_ERR_SUCCESS);
    for (KelMosquitto* client : {static_cast<KelMosquitto*>(&requester), static_cast<KelMosquitto*>(&responder),
                                 &plain, &asked, &askedEarly}) {
        ASSERT_TRUE(connected(*client));
    }
    EXPECT_NE(noDelay(requester), 0);
    EXPECT_NE(noDelay(responder), 0);
    EXPECT_EQ(noDelay(plain), 0);
    EXPECT_NE(noDelay(asked), 0);
    EXPECT_NE(noDelay(askedEarly), 0);
    EXPECT_TRUE(requester.tcpNoDelay());
    EXPECT_FALSE(plain.tcpNoDelay());
    EXPECT_EQ(plain.setKeepAlive(4), MOSQ_ERR_INVAL);
    EXPECT_EQ(plain.setKeepAlive(0), MOSQ_ERR_SUCCESS);
    EXPECT_EQ(plain.keepalive(), 65535);
}
