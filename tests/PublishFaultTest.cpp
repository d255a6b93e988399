// The broker stops during the driver's publish run and comes back.
#include "Broker.h"
#include "DriverRuns.h"
#include "Process.h"
#include "Tools.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace testsupport;

namespace {

const std::string kSubscriberLine = "test_topic test message ";

// The numbers N of the "test_topic test message N" lines the subscriber got.
std::vector<int> receivedNumbers(const Process& subscriber)
{
    std::vector<int> numbers;
    for (const std::string& line : subscriber.out().texts()) {
        if (line.rfind(kSubscriberLine, 0) == 0) {
            numbers.push_back(std::stoi(line.substr(kSubscriberLine.size())));
        }
    }
    return numbers;
}

}  // namespace

// QoS 0 messages published while the driver is disconnected are lost or
// refused (printed with a non-zero code); what the driver reports as
// published once it has reconnected must all reach the subscriber.
TEST(PublishFaultTest, EveryMessagePublishedAfterTheReconnectReachesAForeignSubscriber)
{
    BrokerConfig config;
    config.persistent = true;  // the subscriber's subscription outlives the stop
    Broker broker(config);
    broker.start();
    Process subscriber(foreignSubscriber({"-c", "-i", "fault-subscriber", "-q", "1"}));
    ASSERT_TRUE(broker.log().waitFor("\ttest_topic \\(QoS 1\\)$", 5s)) << broker.log().text();

    Process run(driverRun({"publish"}));
    ASSERT_TRUE(subscriber.out().waitFor("^" + kSubscriberLine + "10$", 20s))
        << run.out().text() << subscriber.out().text();
    broker.stop();
    const auto lost = run.out().waitFor(kTag + "onDisconnect,rc=(7|14),", 5s);
    ASSERT_TRUE(lost) << run.out().text();
    std::this_thread::sleep_for(4s);
    broker.start();
    const auto reconnected = run.out().waitFor(kTag + "onConnect,rc=0,", 10s, *lost);
    ASSERT_TRUE(reconnected) << run.out().text();
    ASSERT_TRUE(run.out().waitFor(kTag + "onDisconnect,rc=0,", 120s, *reconnected))
        << run.out().text();

    // The k-th publish line is the publish of "test message k".
    std::vector<int> before;
    std::vector<int> after;
    std::size_t refused = 0;
    int number = 0;
    const std::vector<std::string> lines = run.out().texts();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("publish ret=", 0) != 0) {
            continue;
        }
        ++number;
        if (lines[i] != "publish ret=0") {
            ++refused;
        } else if (i > *reconnected) {
            after.push_back(number);
        } else if (i < *lost) {
            before.push_back(number);
        }
    }
    ASSERT_EQ(number, 100);
    ASSERT_FALSE(after.empty());
    // Once the last message is published the driver disconnects: wait for it.
    ASSERT_TRUE(subscriber.out().waitFor("^" + kSubscriberLine + std::to_string(after.back()) + "$",
                                         10s))
        << subscriber.out().text();

    const std::vector<int> received = receivedNumbers(subscriber);
    const std::set<int> got(received.begin(), received.end());
    EXPECT_EQ(got.size(), received.size()) << "a message arrived twice";
    EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
    std::size_t afterReceived = 0;
    for (const int n : after) {
        EXPECT_EQ(got.count(n), 1u) << "test message " << n << " was published after the reconnect";
        afterReceived += got.count(n);
    }
    for (int n = 1; n <= 10; ++n) {
        EXPECT_EQ(got.count(n), 1u) << n;
    }

    run.write("\n");
    ASSERT_TRUE(run.out().waitForText(kPausePrompt, 5s));
    run.closeInput();
    EXPECT_EQ(run.exitCode(5s), 0) << run.err().text();
    std::printf("figures: broker stopped during publish: reported ret=0 after the reconnect=%zu "
                "received of those=%zu; refused while disconnected=%zu; all published=%d "
                "received=%zu\n",
                after.size(), afterReceived, refused, number, received.size());
}
