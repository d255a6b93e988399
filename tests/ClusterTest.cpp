// Failover on a real three-node RabbitMQ cluster (MQTT plugin, quorum
// queues), started once by this process inside its private network
// namespace for all of its cases: a client whose node is killed receives
// again from another node, with nothing lost that the cluster kept.

#include "Broker.h"
#include "Process.h"
#include "RecordingClient.h"
#include "ServiceLoop.h"
#include "TempDir.h"
#include <kelmosquitto/BrokerList.h>
#include <kelmosquitto/DrainingLoop.h>
#include <kelmosquitto/Requester.h>
#include <kelmosquitto/Responder.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace testsupport;

namespace {

// These strings come from the build configuration. An empty one means the tool was not found, and
// unavailableReason() turns that into a skip.
const char* const kRabbitServer = KELMOSQUITTO_TEST_RABBITMQ_SERVER;
const char* const kRabbitCtl = KELMOSQUITTO_TEST_RABBITMQCTL;
const char* const kEpmd = KELMOSQUITTO_TEST_EPMD;
constexpr int kNodes = 3;

// Nodes are counted from 0, so nodes 0, 1 and 2 listen on 1893, 1894 and 1895. The broker's
// configuration and the clients' list both take the port from here, which keeps them in agreement.
int mqttPort(int node)
{
    return 1893 + node;
}

// Node 0 is rabbit1@localhost. The same string starts the node, addresses it with -n and names it
// in join_cluster, so all three must get it from here.
std::string nodeName(int node)
{
    return "rabbit" + std::to_string(node + 1) + "@localhost";
}

void writeText(const std::string& path, const std::string& text)
{
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the next step, such as the chmod of the cookie or the start of a node.
    std::ofstream(path) << text;
}

// Three nodes, each with its own name, ports, data and log folders, one
// Erlang cookie and one epmd, clustered on the first.
class RabbitCluster {
public:
    // Returns an empty string when the cluster can run. SetUpTestSuite() and SetUp() both ask, the
    // first to start nothing and the second to skip the case with the reason.
    static std::string unavailableReason()
    {
        if (*kRabbitServer == '\0' || *kRabbitCtl == '\0' || *kEpmd == '\0') {
            return "rabbitmq-server was not found when the build was configured (Debian package "
                   "rabbitmq-server)";
        }
        if (!inPrivateNetwork()) {
            return "no private network namespace: the cluster's fixed ports could meet others";
        }
        return "";
    }

    void start()
    {
        const std::string cookie = m_dir.file(".erlang.cookie");
        writeText(cookie, "kelmosquittoclustertest");
        // Erlang rejects a cookie file that group or others can access, so this must precede the
        // first node.
        chmod(cookie.c_str(), 0400);
        // epmd is the registry through which Erlang nodes find each other by name, so it is
        // started before them and held as a process of its own.
        m_epmd = std::make_unique<Process>(options({kEpmd, "-port", "4369"}));
        // All nodes are launched before any is waited for, so that their boot times overlap
        // instead of adding up.
        for (int node = 0; node < kNodes; ++node) {
            startNode(node);
        }
        for (int node = 0; node < kNodes; ++node) {
            // rabbitmqctl gives up after 120 s, before the 150 s that ctl() allows, so its own
            // message about the timeout comes first.
            ctl(node, {"wait", pidFile(node), "--timeout", "120"});
        }
        // Node 0 stays as it is and the others join it one after the other. join_cluster needs the
        // RabbitMQ application stopped while its Erlang VM runs on, hence stop_app before and
        // start_app after.
        for (int node = 1; node < kNodes; ++node) {
            ctl(node, {"stop_app"});
            ctl(node, {"join_cluster", nodeName(0)});
            ctl(node, {"start_app"});
        }
    }

    void kill(int node)
    {
        m_nodes.at(static_cast<std::size_t>(node))->signal(SIGKILL);
        m_nodes.at(static_cast<std::size_t>(node))->waitExit(30s);
        m_killed.insert(node);
    }
    // Starts the killed nodes again; each rejoins the cluster it knew.
    void revive()
    {
        for (const int node : m_killed) {
            unlink(pidFile(node).c_str());
            startNode(node);
        }
        for (const int node : m_killed) {
            ctl(node, {"wait", pidFile(node), "--timeout", "120"});
        }
        m_killed.clear();
    }

private:
    ProcessOptions options(std::vector<std::string> argv) const
    {
        ProcessOptions result;
        result.argv = std::move(argv);
        result.input = StandardInput::DevNull;
        // The cookie is looked for in $HOME, by the nodes and by rabbitmqctl.
        result.environment = {{"HOME", m_dir.path()}};
        return result;
    }

    std::string folder(int node) const { return m_dir.file("node" + std::to_string(node)); }
    std::string pidFile(int node) const { return folder(node) + "/pid"; }

    // Writes the node's files and launches it without waiting for it; start() waits later through
    // the pid file.
    void startNode(int node)
    {
        const std::string dir = folder(node);
        mkdir(dir.c_str(), 0700);
        // Node 1, for example, gets 5673 for AMQP and 1894 for MQTT. Quorum queues are replicated
        // by majority, so a session's queue outlives the loss of one node of three.
        writeText(dir + "/rabbitmq.conf",
                  "listeners.tcp.default = " + std::to_string(5672 + node) + "\n" +
                      "mqtt.listeners.tcp.default = " + std::to_string(mqttPort(node)) + "\n" +
                      "mqtt.allow_anonymous = true\n"
                      "mqtt.durable_queue_type = quorum\n");
        // The file holds an Erlang term, and the full stop at its end is part of the syntax.
        writeText(dir + "/enabled_plugins", "[rabbitmq_mqtt].\n");
        ProcessOptions node_options = options({kRabbitServer});
        // The nodes share one host, so each port is shifted by the node's index and each path lies
        // in the node's own folder.
        const std::vector<std::pair<std::string, std::string>> settings = {
            {"RABBITMQ_NODENAME", nodeName(node)},
            {"RABBITMQ_NODE_PORT", std::to_string(5672 + node)},
            {"RABBITMQ_DIST_PORT", std::to_string(25672 + node)},
            {"RABBITMQ_MNESIA_BASE", dir + "/mnesia"},
            {"RABBITMQ_LOG_BASE", dir + "/log"},
            {"RABBITMQ_CONFIG_FILE", dir + "/rabbitmq.conf"},
            {"RABBITMQ_ENABLED_PLUGINS_FILE", dir + "/enabled_plugins"},
            {"RABBITMQ_PID_FILE", pidFile(node)},
            // The script then runs the Erlang VM in its own process: the pid
            // here is the node's.
            {"RUNNING_UNDER_SYSTEMD", "true"},
        };
        for (const auto& setting : settings) {
            // Appended, not assigned, because options() has already put HOME there and the node
            // needs it to find the cookie.
            node_options.environment.emplace_back(setting.first, setting.second);
        }
        m_nodes[static_cast<std::size_t>(node)] = std::make_unique<Process>(node_options);
    }

    void ctl(int node, std::vector<std::string> arguments)
    {
        std::vector<std::string> argv = {kRabbitCtl, "-n", nodeName(node)};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        runOrThrow(options(argv), 150s);
    }

    TempDir m_dir;
    std::unique_ptr<Process> m_epmd;
    std::array<std::unique_ptr<Process>, kNodes> m_nodes;
    std::set<int> m_killed;
};

// Counts the messages by payload, notes when each arrived, and counts the
// publishes that the broker acknowledged.
class CountingClient : public RecordingClient {
public:
    void onMessage(const mosquitto_message* message, const mosquitto_property*) override
    {
        // An MQTT payload is bytes with a length and no terminating zero, so the length must be
        // passed along.
        const std::string payload(static_cast<const char*>(message->payload),
                                  static_cast<std::size_t>(message->payloadlen));
        const std::lock_guard<std::mutex> lock(m_mutex);
        ++m_counts[payload];
        m_arrivals.push_back(Clock::now());
    }
    void onPublish(int, int, const mosquitto_property*) override { ++m_nAcknowledged; }

    std::map<std::string, int> counts() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_counts;
    }
    // The first arrival after t, waiting up to timeout for it.
    std::optional<Clock::time_point> firstAfter(Clock::time_point t, Clock::duration timeout)
    {
        const Clock::time_point deadline = Clock::now() + timeout;
        for (;;) {
            {
                // The lock covers one scan only. Held through the sleep as well, it would block
                // onMessage() and keep the awaited arrival out.
                const std::lock_guard<std::mutex> lock(m_mutex);
                for (const Clock::time_point arrival : m_arrivals) {
                    if (arrival > t) {
                        return arrival;
                    }
                }
            }
            // Checked after the scan, so the arrivals are looked at once even with a timeout of
            // zero.
            if (Clock::now() > deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(5ms);
        }
    }
    // Raised by the client's callback and polled by the test's thread without m_mutex, hence
    // atomic.
    std::atomic<int> m_nAcknowledged{0};

private:
    mutable std::mutex m_mutex;
    std::map<std::string, int> m_counts;
    std::vector<Clock::time_point> m_arrivals;
};

// run() on a thread of its own, stopped and joined on the way out.
class RunningLoop {
public:
    RunningLoop(KelMosquitto& client, const BrokerList& brokers) : m_loop(client)
    {
        m_loop.setBrokers(brokers);
        // RabbitMQ 3.10 closes an MQTT 5 CONNECT: the client learns 3.1.1.
        m_loop.setProtocolFallback(true);
        // The loop is configured before its thread starts. Without launch::async the call might be
        // deferred until wait(), which comes only in the destructor.
        m_result = std::async(std::launch::async, [this] { return m_loop.run(); });
    }
    ~RunningLoop()
    {
        // stop() must come first, since wait() blocks until run() has returned.
        m_loop.stop();
        m_result.wait();
    }
    DrainingLoop& loop() { return m_loop; }

private:
    DrainingLoop m_loop;
    std::future<int> m_result;
};

BrokerList nodes(std::vector<int> which)
{
    BrokerList list;
    for (int node : which) {
        list.add("127.0.0.1", mqttPort(node));
    }
    return list;
}

class ClusterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!RabbitCluster::unavailableReason().empty()) {
            return;
        }
        s_pCluster = new RabbitCluster;
        const Clock::time_point start = Clock::now();
        s_pCluster->start();
        s_startSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    static void TearDownTestSuite()
    {
        delete s_pCluster;
        s_pCluster = nullptr;
    }
    void SetUp() override
    {
        const std::string reason = RabbitCluster::unavailableReason();
        if (!reason.empty()) {
            GTEST_SKIP() << reason;
        }
        RecordProperty("clusterStartSeconds", std::to_string(s_startSeconds));
        // Each case starts with every node up.
        s_pCluster->revive();
    }

    static RabbitCluster* s_pCluster;
    static double s_startSeconds;
};

RabbitCluster* ClusterTest::s_pCluster = nullptr;
double ClusterTest::s_startSeconds = 0;

}  // namespace

// A subscriber with a persistent session (a quorum queue) on node 1, a
// publisher on node 3 sending QoS 1 messages throughout; node 1 is killed.
// The subscriber receives again from another node within 2 s, and gets
// every message that the cluster acknowledged, a few perhaps twice.
TEST_F(ClusterTest, KillTheNodeTheClientIsOnAndItReceivesAgainFromAnother)
{
    CountingClient subscriber;
    // The fixed client id is what ties the session to this client: after the move, the other node
    // finds the queue by it.
    subscriber.create("kel-cluster-sub");
    ASSERT_EQ(mosquitto_int_option(subscriber.m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5),
              MOSQ_ERR_SUCCESS);
    ASSERT_EQ(subscriber.setReconnectDelay(1, 1, false), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(subscriber.addSubscription(0, "cluster/#"), MOSQ_ERR_SUCCESS);
    RunningLoop subscriberLoop(subscriber, nodes({0, 1, 2}));
    // The publisher starts only after this, so no message is sent before the subscription exists.
    ASSERT_TRUE(subscriber.events.waitFor("^subscribe mid=", 30s)) << subscriber.events.text();
    // The kill proves something only if the subscriber really is on node 0.
    EXPECT_EQ(subscriberLoop.loop().broker().port, mqttPort(0));

    CountingClient publisher;
    publisher.create("");
    // Node 2 is not killed, so the publisher's own connection does not depend on the failover.
    RunningLoop publisherLoop(publisher, nodes({2}));
    ASSERT_TRUE(publisher.events.waitFor("^connect rc=0$", 30s)) << publisher.events.text();

    constexpr int kMessages = 600;
    Clock::time_point killedAt;
    for (int i = 0; i < kMessages; ++i) {
        // With 600 messages the kill comes before m200. The 400 that follow, at least 5 ms apart,
        // keep traffic flowing for 2 s or more while the subscriber moves.
        if (i == kMessages / 3) {
            s_pCluster->kill(0);
            killedAt = Clock::now();
        }
        publisher.publish("cluster/seq", "m" + std::to_string(i), 1);
        std::this_thread::sleep_for(5ms);
    }
    // The wait is far longer than the 2 s limit below, so a slow failover is still measured and
    // reported with its time.
    const auto again = subscriber.firstAfter(killedAt, 20s);
    ASSERT_TRUE(again) << subscriber.events.text();
    const double seconds = std::chrono::duration<double>(*again - killedAt).count();
    RecordProperty("receivingAgainSeconds", std::to_string(seconds));
    EXPECT_LT(seconds, 2.0) << subscriber.events.text();
    EXPECT_NE(subscriberLoop.loop().broker().port, mqttPort(0));

    // Every message the cluster acknowledged to the publisher arrives.
    const Clock::time_point deadline = Clock::now() + 20s;
    // This wait and the next share one deadline, so together they take about 20 s at most.
    while (publisher.m_nAcknowledged.load() < kMessages && Clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    std::map<std::string, int> counts;
    while (Clock::now() < deadline) {
        counts = subscriber.counts();
        // The map's size counts distinct payloads, so a message that arrived twice cannot stand in
        // for a lost one.
        if (counts.size() >= static_cast<std::size_t>(publisher.m_nAcknowledged.load())) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    int duplicates = 0;
    for (const auto& entry : counts) {
        // A payload received three times has a count of 3 and adds 2.
        duplicates += entry.second - 1;
    }
    RecordProperty("acknowledged", std::to_string(publisher.m_nAcknowledged.load()));
    RecordProperty("received", std::to_string(counts.size()));
    RecordProperty("duplicates", std::to_string(duplicates));
    EXPECT_EQ(publisher.m_nAcknowledged.load(), kMessages) << publisher.events.text();
    EXPECT_EQ(counts.size(), static_cast<std::size_t>(kMessages)) << subscriber.events.text();
    // QoS 1 promises delivery at least once, so messages unacknowledged at the kill may be sent
    // again; the bound only keeps this from growing large.
    EXPECT_LE(duplicates, 50);
    std::printf("cluster: started in %.1f s, receiving again %.3f s after the kill, %zu of %d "
                "received, %d duplicates\n",
                s_startSeconds, seconds, counts.size(), kMessages, duplicates);
}

// Requests over the cluster under MQTT 3.1.1 (the client asks for MQTT 5
// and falls back), in the payload's envelope: two responders on node 1, a
// requester on node 2; node 1 is killed. RabbitMQ has no shared
// subscriptions, so both responders answer every request: the requester
// takes one answer and drops the other. Every request ends exactly once,
// and answers come again from the responders' new node.
TEST_F(ClusterTest, RequestsEndOnceAndAreAnsweredAgainAfterANodeIsKilled)
{
    auto echo = [](const IncomingRequest& request, Answer answer) { answer.send(request.payload); };
    ServiceLoop<Responder> first("rpc/requests", "workers", echo);
    ServiceLoop<Responder> second("rpc/requests", "workers", echo);
    ServiceLoop<Requester> requester;
    for (KelMosquitto* client : {static_cast<KelMosquitto*>(&first.client()),
                                 static_cast<KelMosquitto*>(&second.client()),
                                 static_cast<KelMosquitto*>(&requester.client())}) {
        ASSERT_EQ(client->setProtocol(MQTT_PROTOCOL_V5), MOSQ_ERR_SUCCESS);
        ASSERT_EQ(client->setReconnectDelay(1, 1, false), MOSQ_ERR_SUCCESS);
    }
    first.start(nodes({0, 1, 2}), true);
    second.start(nodes({0, 1, 2}), true);
    requester.start(nodes({1, 2, 0}), true);
    ASSERT_TRUE(requester.client().waitConnected(30s).succeeded());

    std::mutex mutex;
    std::map<int, int> replies;  // by request number: how many
    std::map<int, Reply::Status> statuses;
    std::map<int, Clock::time_point> answeredAt;
    std::atomic<int> wrongPayloads{0};
    auto callbackFor = [&](int number) {
        return [&, number](const Reply& reply) {
            if (reply.answered() && reply.payload != std::to_string(number)) {
                ++wrongPayloads;
            }
            const std::lock_guard<std::mutex> lock(mutex);
            ++replies[number];
            statuses[number] = reply.status;
            if (reply.answered()) {
                answeredAt[number] = Clock::now();
            }
        };
    };
    // Until the responders' subscriptions are in place.
    const Clock::time_point readyBy = Clock::now() + 30s;
    while (Clock::now() < readyBy) {
        const ReplyCompletion ping = requester.client().request("rpc/requests", "ping", 1s);
        if (ping.wait(3s) == Completion::Wait::Done && ping.reply().answered()) {
            break;
        }
    }
    std::this_thread::sleep_for(300ms);
    const uint64_t droppedBefore = requester.client().droppedReplies();

    constexpr std::size_t kInFlight = 20;
    constexpr auto kTimeout = 3s;
    int sent = 0;
    const Clock::time_point start = Clock::now();
    Clock::time_point killedAt;
    std::optional<double> againSeconds;
    while (Clock::now() - start < 30s) {
        if (killedAt == Clock::time_point() && Clock::now() - start > 2s) {
            s_pCluster->kill(0);
            killedAt = Clock::now();
        }
        if (killedAt != Clock::time_point() && !againSeconds) {
            const std::lock_guard<std::mutex> lock(mutex);
            for (const auto& entry : answeredAt) {
                if (entry.second > killedAt + 100ms) {
                    againSeconds = std::chrono::duration<double>(entry.second - killedAt).count();
                    break;
                }
            }
        }
        if (againSeconds && Clock::now() - killedAt > std::chrono::duration<double>(*againSeconds + 1)) {
            break;
        }
        if (requester.client().inFlight() < kInFlight) {
            const int number = sent++;
            requester.client().request("rpc/requests", std::to_string(number), kTimeout, PropertyList(),
                                       callbackFor(number));
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    std::this_thread::sleep_for(kTimeout + 500ms);
    const std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(replies.size(), static_cast<std::size_t>(sent));
    int answered = 0;
    for (const auto& entry : replies) {
        EXPECT_EQ(entry.second, 1) << entry.first;
        const Reply::Status status = statuses[entry.first];
        EXPECT_TRUE(status == Reply::Status::Answered || status == Reply::Status::TimedOut)
            << static_cast<int>(status);
        answered += status == Reply::Status::Answered ? 1 : 0;
    }
    EXPECT_EQ(wrongPayloads.load(), 0);
    ASSERT_TRUE(againSeconds) << "no answer after the kill";
    EXPECT_LT(*againSeconds, 10.0);
    // Both responders answered each: one answer of every pair was dropped.
    EXPECT_GE(requester.client().droppedReplies() - droppedBefore, static_cast<uint64_t>(answered) / 2);
    RecordProperty("answeredAgainSeconds", std::to_string(*againSeconds));
    std::printf("cluster requests: %d sent, %d answered, answered again %.3f s after the kill, %llu "
                "second answers dropped\n",
                sent, answered, *againSeconds,
                static_cast<unsigned long long>(requester.client().droppedReplies() - droppedBefore));
}

// An idle client with the dead-link watch on stays on a node over three
// timeouts: the node answers the watch's probes (an UNSUBSCRIBE of a filter
// nobody subscribes to).
TEST_F(ClusterTest, AnIdleWatchedClientIsKeptByALiveNode)
{
    ServiceLoop<RecordingClient> idle;
    ASSERT_EQ(idle.client().setReconnectDelay(30, 30, false), MOSQ_ERR_SUCCESS);
    idle.start(nodes({0}), true, 60, 2000ms);
    ASSERT_TRUE(idle.client().waitConnected(30s).succeeded()) << idle.client().events.text();
    // The MQTT 5 attempt that the node refuses ends before it.
    const std::size_t nBefore = idle.client().events.count("^disconnect rc=");
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(idle.client().events.count("^disconnect rc="), nBefore) << idle.client().events.text();
    EXPECT_EQ(idle.client().events.count("^connect rc="), 1u) << idle.client().events.text();
}
