// The handler calls that the draining loop makes itself, not from a library
// callback, run as the dispatch runs every other: a wait there returns at
// once with InHandler instead of holding the loop, and a throw ends run() as
// any handler's does, with the loop's own state restored first.

#include "Broker.h"
#include "RecordingClient.h"
#include "SilentListener.h"
#include "SilentResolver.h"
#include <kelmosquitto/BrokerList.h>
#include <kelmosquitto/Completion.h>
#include <kelmosquitto/DrainingLoop.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// The three places where the loop calls a handler itself.
enum class Path {
    AttemptTimeout,  // onDisconnect(MOSQ_ERR_TIMEOUT) for a TLS handshake that never ends
    SessionNotKept,  // onLog's notice after a reconnect to a broker that kept no session
    LookupTimeout,   // onDisconnect(MOSQ_ERR_TIMEOUT) for a name lookup that never ends
};
enum class Act { Wait, Throw };

struct Case {
    const char* name;
    Path path;
    Act act;
};

// At the first call of the path's handler, waits for an outcome that never
// comes, or throws.
class ProbeClient : public RecordingClient {
public:
    ProbeClient(Path path, Act act) : m_path(path), m_act(act) {}

    void onDisconnect(int rc, const mosquitto_property* props) override
    {
        RecordingClient::onDisconnect(rc, props);
        if (m_path != Path::SessionNotKept && rc == MOSQ_ERR_TIMEOUT) {
            probe();
        }
    }
    void onLog(int level, const char* str) override
    {
        RecordingClient::onLog(level, str);
        if (m_path == Path::SessionNotKept && std::strstr(str, "kept no session") != nullptr) {
            probe();
        }
    }

    std::atomic<bool> m_bProbed{false};
    std::atomic<int> m_nWait{-1};  // the Completion::Wait the probe got
    std::atomic<int64_t> m_nWaitedMs{-1};

private:
    void probe()
    {
        if (m_bProbed.exchange(true)) {
            return;
        }
        if (m_act == Act::Throw) {
            throw std::runtime_error("probe");
        }
        const Completion never;
        const auto start = std::chrono::steady_clock::now();
        m_nWait.store(static_cast<int>(never.wait(500ms)));
        m_nWaitedMs.store(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count());
    }

    Path m_path;
    Act m_act;
};

void PrintTo(const Case& param, std::ostream* os)
{
    *os << param.name;
}

class GuardedHandlerTest : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(GuardedHandlerTest, TheLoopsOwnHandlerCallsAreGuarded)
{
    const Case& param = GetParam();
    if (param.path == Path::LookupTimeout && !silentResolver().unavailableReason().empty()) {
        GTEST_SKIP() << silentResolver().unavailableReason();
    }
    BrokerConfig tlsConfig;
    tlsConfig.plain = false;
    tlsConfig.tls = true;
    Broker certificates(tlsConfig);  // its certificates only
    Broker broker;
    std::unique_ptr<SilentListener> silent;
    ProbeClient client(param.path, param.act);
    client.create(param.path == Path::SessionNotKept ? "kel-guarded" : "");
    ASSERT_EQ(client.setReconnectDelay(1, 1, false), MOSQ_ERR_SUCCESS);
    DrainingLoop loop(client);
    loop.setConnectTimeout(300ms);
    switch (param.path) {
    case Path::AttemptTimeout:
        silent = std::make_unique<SilentListener>(kTlsPort);
        ASSERT_EQ(client.setTls(certificates.caFile(), "", "", ""), MOSQ_ERR_SUCCESS);
        ASSERT_EQ(client.connect("127.0.0.1", kTlsPort, 60, ""), MOSQ_ERR_SUCCESS);
        break;
    case Path::SessionNotKept:
        broker.start();
        ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
        break;
    case Path::LookupTimeout: {
        BrokerList brokers;
        ASSERT_EQ(brokers.add(kSilentName, kPlainPort), MOSQ_ERR_SUCCESS);
        loop.setBrokers(brokers);
        break;
    }
    }
    auto result = std::async(std::launch::async, [&loop] { return loop.run(); });
    // A failed assertion leaves the test with run() still going: the
    // future's destructor would wait for it for ever.
    struct StopOnExit {
        DrainingLoop& loop;
        ~StopOnExit() { loop.stop(); }
    } stopOnExit{loop};
    if (param.path == Path::SessionNotKept) {
        ASSERT_TRUE(client.events.waitFor("^connect rc=0$", 5s)) << client.events.text();
        // A broker without persistence: the new one has no session for the client id.
        broker.kill();
        broker.start();
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!client.m_bProbed.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(client.m_bProbed.load()) << client.events.text();

    if (param.act == Act::Throw) {
        // run() ends on its own, as for a throw of any handler.
        ASSERT_EQ(result.wait_for(5s), std::future_status::ready) << client.events.text();
        EXPECT_THROW(result.get(), std::runtime_error);
        EXPECT_EQ(loop.lastEnd(), LoopEnd::HandlerThrew);
        EXPECT_FALSE(client.handlerFailed()) << "run() took the exception";
        return;
    }
    while (client.m_nWait.load() < 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(client.m_nWait.load(), static_cast<int>(Completion::Wait::InHandler));
    EXPECT_LT(client.m_nWaitedMs.load(), 100);
    loop.stop();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), MOSQ_ERR_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, GuardedHandlerTest,
    ::testing::Values(Case{"AttemptTimeoutWaits", Path::AttemptTimeout, Act::Wait},
                      Case{"AttemptTimeoutThrows", Path::AttemptTimeout, Act::Throw},
                      Case{"SessionNotKeptWaits", Path::SessionNotKept, Act::Wait},
                      Case{"SessionNotKeptThrows", Path::SessionNotKept, Act::Throw},
                      Case{"LookupTimeoutWaits", Path::LookupTimeout, Act::Wait},
                      Case{"LookupTimeoutThrows", Path::LookupTimeout, Act::Throw}),
    [](const auto& info) { return std::string(info.param.name); });
