// exitThread() of the logging client while its TLS broker is killed and
// started again every second or two: every stop, whatever the connection
// is doing at that moment, ends within the time the header promises.

#include "Broker.h"
#include <kelmosquitto/MyKelMosquitto.h>
#include "StdoutCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace testsupport;

namespace {

class StoppingClient : public MyKelMosquitto {
public:
    // Covers a round or test body that returns early as well as the normal path, where
    // exitThread() has already been called and this is a second call. It runs before the base
    // class is torn down.
    ~StoppingClient() override { exitThread(); }
};

// Kills the broker and starts it again at random moments 1.3 to 2.1 s
// apart, until destroyed.
class BrokerRestarts {
public:
    explicit BrokerRestarts(Broker& broker)
        : m_broker(broker), m_thread([this] { restart(); })
    {
    }
    // A restart already under way completes its start before the join returns, so stopping never
    // falls between the kill and the start.
    ~BrokerRestarts()
    {
        m_bStop.store(true);
        m_thread.join();
    }
    int restarts() const { return m_nRestarts.load(); }

private:
    void restart()
    {
        std::mt19937 random(std::random_device{}());
        std::uniform_int_distribution<int> pause(1300, 2100);
        while (!m_bStop.load()) {
            // The pause counts from the end of the last start, so the time between kills is the
            // pause plus however long the kill and the start take.
            const Clock::time_point next = Clock::now() + std::chrono::milliseconds(pause(random));
            // Sleeps in 20 ms slices so that the destructor need not wait out a pause of up to 2.1
            // s.
            while (!m_bStop.load() && Clock::now() < next) {
                std::this_thread::sleep_for(20ms);
            }
            if (m_bStop.load()) {
                break;
            }
            m_broker.kill();
            m_broker.start();
            ++m_nRestarts;
        }
    }

    Broker& m_broker;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nRestarts{0};
    // Declared last because members are initialised in this order: the thread reads the broker
    // reference, the flag and the counter as soon as it starts.
    std::thread m_thread;
};

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

TEST(RestartStopTest, EveryExitThreadUnderBrokerRestartsEndsWithinTwoSeconds)
{
    BrokerConfig config;
    config.tls = true;
    Broker broker(config);
    broker.start();
    StdoutCapture capture;
    {
        // libmosquitto 2.0.11 makes a process-wide object at the first TLS
        // connect, without a lock: clients whose first connects meet each
        // make one, and all but one leak. One connect first.
        StoppingClient first;
        first.create("kel-restart-first");
        first.setTls(broker.caFile(), "", "", "");
        first.setUserPassword("root", "482915");
        ASSERT_EQ(first.connect("127.0.0.1", kTlsPort, 10, ""), MOSQ_ERR_SUCCESS);
        first.startThread();
        ASSERT_TRUE(capture.log().waitFor("onConnect,rc=0,", 5s)) << capture.log().text();
        first.exitThread();
    }
    std::mutex mutex;
    std::vector<double> stops;
    {
        BrokerRestarts restarts(broker);
        auto stopper = [&](unsigned seed) {
            std::mt19937 random(seed);
            std::uniform_int_distribution<int> runFor(0, 1500);
            // Checked only between rounds, so a round begun just before the 40 s are up still runs
            // to its end.
            const Clock::time_point end = Clock::now() + 40s;
            for (int round = 0; Clock::now() < end; ++round) {
                StoppingClient client;
                // Seed and round keep the ids apart, since a broker drops an existing connection
                // when another client arrives with the same id.
                client.create("kel-restart-" + std::to_string(seed) + "-" + std::to_string(round));
                client.setTls(broker.caFile(), "", "", "");
                client.setUserPassword("root", "482915");
                client.setReconnectDelay(1, 1, false);
                // The result goes unchecked: the broker may be down just now, and a stop in that
                // state is to be timed too.
                client.connect("127.0.0.1", kTlsPort, 10, "");
                client.startThread();
                std::this_thread::sleep_for(std::chrono::milliseconds(runFor(random)));
                const Clock::time_point start = Clock::now();
                client.exitThread();
                const double seconds = secondsSince(start);
                // Taken after the time is computed, so that waiting for another stopper's lock
                // does not count as stopping time.
                const std::lock_guard<std::mutex> lock(mutex);
                stops.push_back(seconds);
            }
        };
        std::vector<std::thread> stoppers;
        for (unsigned i = 0; i < 4; ++i) {
            stoppers.emplace_back(stopper, std::random_device{}() + i);
        }
        for (std::thread& thread : stoppers) {
            thread.join();
        }
        RecordProperty("restarts", std::to_string(restarts.restarts()));
        // Fifteen pauses of at most 2.1 s take 31.5 s, which leaves 8.5 s of the 40 for the kills
        // and starts.
        EXPECT_GE(restarts.restarts(), 15);
    }
    capture.stop();
    // Ten stops per thread, or one every 4 s. It also keeps the max_element result below from
    // being dereferenced on an empty vector.
    ASSERT_GE(stops.size(), 40u);
    const double longest = *std::max_element(stops.begin(), stops.end());
    RecordProperty("stops", std::to_string(stops.size()));
    RecordProperty("longestStopSeconds", std::to_string(longest));
    std::size_t over = 0;
    for (double seconds : stops) {
        over += seconds > 2.0 ? 1 : 0;
    }
    EXPECT_EQ(over, 0u) << "longest " << longest << " s of " << stops.size() << " stops";
}
