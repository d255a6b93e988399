#include "Broker.h"
#include "RecordingClient.h"
#include "SilentListener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace testsupport;

namespace {

using Records = std::vector<std::pair<int, std::string>>;

enum class Where { OnLog, OnConnect, OnSubscribe, OwnerDuringWalk, OwnerOnLogDuringWalk };
enum class Operation { Add, Clear, Resubscribe };

const char* const kTopics[] = {"reentry/a", "reentry/b", "reentry/c"};

// A client whose handler, once, calls one registry operation: on the loop
// thread from onLog (inside the re-issue), onConnect or onSubscribe, or on the
// owner's thread while the loop thread's re-issue is held open in onLog.
class ReentrantClient : public RecordingClient {
public:
    ReentrantClient(Where where, Operation operation) : m_where(where), m_operation(operation) {}
    // A late PUBACK must not reach the handlers while the object goes.
    ~ReentrantClient() override { stopLibraryLoop(); }

    void onConnect(int rc, int flags, const mosquitto_property* props) override
    {
        RecordingClient::onConnect(rc, flags, props);
        if (m_where == Where::OnConnect) {
            actOnce();
        }
    }
    void onSubscribe(int mid, int qos_count, const int* granted_qos,
                     const mosquitto_property* props) override
    {
        RecordingClient::onSubscribe(mid, qos_count, granted_qos, props);
        if (m_where == Where::OnSubscribe) {
            actOnce();
        }
    }
    void onLog(int level, const char* str) override
    {
        RecordingClient::onLog(level, str);
        const std::string line = str;
        const bool ownerThread = std::this_thread::get_id() == m_owner;
        if (!ownerThread && line.find("sending SUBSCRIBE") != std::string::npos) {
            if (m_where == Where::OnLog) {
                actOnce();
            } else if ((m_where == Where::OwnerDuringWalk ||
                        m_where == Where::OwnerOnLogDuringWalk) &&
                       !m_bWalkSeen.exchange(true)) {
                // Hold the re-issue open while the owner's thread comes in.
                m_walkStarted.set_value();
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
        }
        if (ownerThread && m_where == Where::OwnerOnLogDuringWalk &&
            line.find("sending PUBLISH") != std::string::npos) {
            actOnce();
        }
    }

    // The owner's part of the case, once the re-issue has begun.
    void actFromOwner()
    {
        if (m_where != Where::OwnerDuringWalk && m_where != Where::OwnerOnLogDuringWalk) {
            return;
        }
        ASSERT_EQ(m_walkStarted.get_future().wait_for(std::chrono::seconds(5)),
                  std::future_status::ready);
        if (m_where == Where::OwnerDuringWalk) {
            actOnce();
        } else {
            // Its "sending PUBLISH" line runs onLog on this thread.
            ASSERT_EQ(mosquitto_publish_v5(m_mosq, nullptr, "reentry/other", 1, "x", 0, false,
                                           nullptr),
                      MOSQ_ERR_SUCCESS);
        }
    }

private:
    void actOnce()
    {
        if (m_bActed.exchange(true)) {
            return;
        }
        switch (m_operation) {
        case Operation::Add: addSubscription(77, "reentry/added"); break;
        case Operation::Clear: clearSubscriptions(); break;
        case Operation::Resubscribe: resubscribeAll(); break;
        }
    }

    const Where m_where;
    const Operation m_operation;
    const std::thread::id m_owner = std::this_thread::get_id();
    std::atomic<bool> m_bActed{false};
    std::atomic<bool> m_bWalkSeen{false};
    std::promise<void> m_walkStarted;
};

}  // namespace

struct ReentryCase {
    const char* name;
    Where where;
    Operation operation;
    friend void PrintTo(const ReentryCase& c, std::ostream* os) { *os << c.name; }
};

class RegistryReentryTest : public ::testing::TestWithParam<ReentryCase> {};

// The documented state: a change made during the re-issue takes effect when
// the walk ends, so the walk issues the three records it began with, writes
// each one's mid, and an added record is never issued by it.
TEST_P(RegistryReentryTest, TheRegistryEndsInTheDocumentedState)
{
    Broker broker;
    broker.start();
    ReentrantClient client(GetParam().where, GetParam().operation);
    client.create("kel-reentry");
    for (const char* topic : kTopics) {
        client.addSubscription(0, topic);
    }
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    client.startLibraryLoop();
    client.actFromOwner();

    const bool resubscribe = GetParam().operation == Operation::Resubscribe;
    const std::size_t issued = resubscribe ? 6 : 3;
    ASSERT_TRUE(client.events.waitForCount("^subscribe mid=", issued, 5s)) << client.events.text();
    std::this_thread::sleep_for(200ms);  // nothing more may come

    // What went out, in order, with the mids the library gave (a publish of
    // the owner's takes one too).
    const std::regex sending("sending SUBSCRIBE \\(Mid: (\\d+), Topic: ([^,]+),");
    Records sent;
    for (const std::string& line : client.events.texts()) {
        std::smatch match;
        if (std::regex_search(line, match, sending)) {
            sent.emplace_back(std::stoi(match[1]), match[2]);
        }
    }
    ASSERT_EQ(sent.size(), issued) << client.events.text();
    EXPECT_EQ(client.events.count("^subscribe mid="), issued);
    for (std::size_t i = 0; i < issued; ++i) {
        EXPECT_EQ(sent[i].second, kTopics[i % 3]) << client.events.text();
    }
    Records expected;
    switch (GetParam().operation) {
    case Operation::Add:
        expected.assign(sent.begin(), sent.end());
        expected.emplace_back(77, "reentry/added");
        break;
    case Operation::Clear:
        break;
    case Operation::Resubscribe:
        expected.assign(sent.begin() + 3, sent.end());
        break;
    }
    EXPECT_EQ(client.records(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, RegistryReentryTest,
    ::testing::Values(
        ReentryCase{"AddFromOnLogInTheWalk", Where::OnLog, Operation::Add},
        ReentryCase{"ClearFromOnLogInTheWalk", Where::OnLog, Operation::Clear},
        ReentryCase{"AddFromOnConnect", Where::OnConnect, Operation::Add},
        ReentryCase{"ClearFromOnConnect", Where::OnConnect, Operation::Clear},
        ReentryCase{"ResubscribeFromOnConnect", Where::OnConnect, Operation::Resubscribe},
        ReentryCase{"AddFromOnSubscribe", Where::OnSubscribe, Operation::Add},
        ReentryCase{"ClearFromOnSubscribe", Where::OnSubscribe, Operation::Clear},
        ReentryCase{"ResubscribeFromOnSubscribe", Where::OnSubscribe, Operation::Resubscribe},
        ReentryCase{"AddFromTheOwnerDuringTheWalk", Where::OwnerDuringWalk, Operation::Add},
        ReentryCase{"ClearFromTheOwnerDuringTheWalk", Where::OwnerDuringWalk, Operation::Clear},
        ReentryCase{"ResubscribeFromTheOwnerDuringTheWalk", Where::OwnerDuringWalk,
                    Operation::Resubscribe},
        ReentryCase{"AddFromTheOwnersOnLogDuringTheWalk", Where::OwnerOnLogDuringWalk,
                    Operation::Add},
        ReentryCase{"ClearFromTheOwnersOnLogDuringTheWalk", Where::OwnerOnLogDuringWalk,
                    Operation::Clear}),
    [](const auto& info) { return std::string(info.param.name); });

// resubscribeAll from onLog would wait for the log lock that the library
// holds around that very call; it is refused (a debug build asserts).
TEST(RegistryReentryUnsafeTest, ResubscribeFromOnLogIsRefused)
{
    auto scenario = [] {
        // A listener that only takes the connection: nothing outlives a death.
        SilentListener listener(kPlainPort);
        // Its "sending CONNECT" line comes on this thread, with a socket open.
        struct Resubscriber : RecordingClient {
            void onLog(int level, const char* str) override
            {
                RecordingClient::onLog(level, str);
                resubscribeAll();
            }
        } resubscriber;
        resubscriber.create("kel-reentry-unsafe");
        resubscriber.addSubscription(0, "reentry/a");
        const int rc = resubscriber.connect("127.0.0.1", kPlainPort, 60, "");
        return std::make_pair(rc, resubscriber.events.count("sending SUBSCRIBE"));
    };
#ifdef NDEBUG
    const auto [rc, subscribes] = scenario();
    EXPECT_EQ(rc, MOSQ_ERR_SUCCESS);
    EXPECT_EQ(subscribes, 0u);
#else
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(scenario(), "resubscribeAll called from onLog");
#endif
}
