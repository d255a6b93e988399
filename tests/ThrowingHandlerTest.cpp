// Handlers that throw, under each of the three loops: the exception never
// crosses the library, the loop ends as documented, and the client works
// again afterwards.

#include "Broker.h"
#include "DriverRuns.h"
#include "RecordingClient.h"
#include "Tools.h"

#include <kelmosquitto/DrainingLoop.h>
#include <kelmosquitto/MyKelMosquitto.h>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

using namespace testsupport;

namespace {

enum class Loop { Draining, Library, LoggingThread };

// The default branch stands for LoggingThread, so a new enumerator needs a case of its own. The
// names become part of the test names and must stay plain identifiers.
const char* loopName(Loop loop)
{
    switch (loop) {
    case Loop::Draining:
        return "Draining";
    case Loop::Library:
        return "Library";
    default:
        return "LoggingThread";
    }
}

// Throws once from the named handler; records every event in seen.
template <typename Base>
class Thrower : public Base {
public:
    explicit Thrower(std::string handler) : m_strHandler(std::move(handler)) {}
    ~Thrower() override
    {
        // The loop must end while this part of the object still exists.
        if constexpr (std::is_base_of_v<MyKelMosquitto, Base>) {
            // MyKelMosquitto runs a thread of its own, which exitThread() ends; with the other
            // base it is the library's loop that has to stop. Base is a template parameter, so its
            // members are reached through this->.
            this->exitThread();
        } else {
            this->stopLibraryLoop();
        }
    }

    // The event is recorded before the throw, so the test sees the call even when it fails. The
    // throw skips the base class's handler for that one event; the next call gets through to it.
    // The two handlers below follow the same order.
    void onConnect(int rc, int flags, const mosquitto_property* props) override
    {
        seen.add("connect rc=" + std::to_string(rc));
        throwOnce("onConnect");
        Base::onConnect(rc, flags, props);
    }
    void onDisconnect(int rc, const mosquitto_property* props) override
    {
        seen.add("disconnect rc=" + std::to_string(rc));
        throwOnce("onDisconnect");
        Base::onDisconnect(rc, props);
    }
    void onMessage(const mosquitto_message* message, const mosquitto_property* props) override
    {
        seen.add("message " + std::string(static_cast<const char*>(message->payload),
                                          static_cast<std::size_t>(message->payloadlen)));
        throwOnce("onMessage");
        Base::onMessage(message, props);
    }
    void onSubscribe(int mid, int qos_count, const int* granted_qos,
                     const mosquitto_property* props) override
    {
        // One line per SUBACK; the tests count these lines to tell a new subscription from an
        // earlier one.
        seen.add("subscribed");
        Base::onSubscribe(mid, qos_count, granted_qos, props);
    }
    void onLog(int level, const char* str) override
    {
        // Only errors are kept, among them the line that reports a handler's exception and the end
        // of the loop.
        if (level == MOSQ_LOG_ERR) {
            seen.add("error " + std::string(str));
        }
        Base::onLog(level, str);
    }

    LineLog seen;

private:
    void throwOnce(const std::string& handler)
    {
        // The flag is set before the throw, as nothing after it would run. From the second call on
        // the handler works normally, which the restarted client depends on.
        if (handler == m_strHandler && !m_bThrown) {
            m_bThrown = true;
            throw std::runtime_error("boom in " + handler);
        }
    }

    std::string m_strHandler;
    bool m_bThrown = false;  // only the loop's thread calls the handlers
};

struct ThrowCase {
    const char* handler;
    Loop loop;
};

// Gives for example "onMessageUnderDraining", the same text that the suite's name generator
// builds.
void PrintTo(const ThrowCase& c, std::ostream* os)
{
    *os << c.handler << "Under" << loopName(c.loop);
}

const std::string kTopic = "throw/topic";

// Makes the handler of the case run (and throw) on a client whose loop runs.
template <typename Client>
void provoke(const std::string& handler, Client& client)
{
    if (handler == "onConnect") {
        return;  // the first CONNACK does it
    }
    // The subscription has to be in place first: otherwise "first" could be published to nobody,
    // or the connection be cut before it was set up.
    ASSERT_TRUE(client.seen.waitFor("^subscribed$", 5s)) << client.seen.text();
    if (handler == "onMessage") {
        publishOnPlainPort(kTopic, "first");
    } else {
        // The connection breaks: the library reports a lost connection.
        shutdown(mosquitto_socket(client.m_mosq), SHUT_RDWR);
    }
}

// A null pointer means that nothing was thrown, and it must not be rethrown, hence the check
// before the try. An exception of another type leaves this function and fails the test.
void expectTheException(std::exception_ptr failure, const std::string& handler)
{
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "boom in " + handler);
    }
}

// The client receives again: once a SUBACK more than the subscribedBefore
// seen before the restart has come, a message published now arrives.
template <typename Client>
void expectItReceives(Client& client, std::size_t subscribedBefore)
{
    // The caller takes the count before it restarts the loop. If it was 1, this waits for the
    // second SUBACK, so an old line cannot pass for the new subscription.
    ASSERT_TRUE(client.seen.waitForCount("^subscribed$", subscribedBefore + 1, 5s))
        << client.seen.text();
    publishOnPlainPort(kTopic, "second");
    EXPECT_TRUE(client.seen.waitFor("^message second$", 5s)) << client.seen.text();
}

}  // namespace

class ThrowingHandlerTest : public ::testing::TestWithParam<ThrowCase> {};

// Each of the three branches goes the same way: make the handler throw, see the loop end, get the
// exception back, start the loop again on the same client and receive a message.
TEST_P(ThrowingHandlerTest, TheLoopEndsAsDocumentedAndTheClientWorksAgain)
{
    const std::string handler = GetParam().handler;
    Broker broker;
    broker.start();
    // For onMessage this is "^error onMessage threw: boom in onMessage; the network loop ends$".
    // Only the two loops that run on a background thread of the client or the library are expected
    // to log it.
    const std::string endLine = "^error " + handler + " threw: boom in " + handler +
                                "; the network loop ends$";

    if (GetParam().loop == Loop::Draining) {
        Thrower<RecordingClient> client(handler);
        client.create("");
        ASSERT_EQ(client.setReconnectDelay(1, 1, false), MOSQ_ERR_SUCCESS);
        ASSERT_EQ(client.addSubscription(0, kTopic), MOSQ_ERR_SUCCESS);
        DrainingLoop loop(client);
        ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
        // run() blocks until the loop ends, so it gets a thread of its own; the future carries
        // back either its result or the exception that left it.
        auto first = std::async(std::launch::async, [&loop] { return loop.run(); });
        provoke(handler, client);
        ASSERT_EQ(first.wait_for(5s), std::future_status::ready) << client.seen.text();
        std::exception_ptr failure;
        try {
            // get() rethrows what left run(). If it returns normally, failure stays null and the
            // check below fails.
            first.get();
        } catch (...) {
            failure = std::current_exception();
        }
        expectTheException(failure, handler);
        EXPECT_EQ(loop.lastEnd(), LoopEnd::HandlerThrew);
        EXPECT_FALSE(client.handlerFailed()) << "run() took it";
        EXPECT_EQ(client.seen.count("^error "), 0u) << "run() hands it back instead";

        // Counted before the second run() starts, or its SUBACK could already be included.
        const std::size_t subscribed = client.seen.count("^subscribed$");
        auto second = std::async(std::launch::async, [&loop] { return loop.run(); });
        if (handler != "onConnect") {
            client.resubscribeAll();  // the SUBACK that the test waits for
        }
        expectItReceives(client, subscribed);
        // Called from the test's thread while run() is busy on the other; a requested stop makes
        // run() return success rather than throw.
        loop.stop();
        ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(second.get(), MOSQ_ERR_SUCCESS);
        return;
    }

    if (GetParam().loop == Loop::Library) {
        Thrower<RecordingClient> client(handler);
        client.create("");
        ASSERT_EQ(client.addSubscription(0, kTopic), MOSQ_ERR_SUCCESS);
        ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
        ASSERT_EQ(mosquitto_loop_start(client.m_mosq), MOSQ_ERR_SUCCESS);
        provoke(handler, client);
        ASSERT_TRUE(client.seen.waitFor(endLine, 5s)) << client.seen.text();
        // The library's thread ends by itself, instead of reconnecting.
        auto joined = std::async(std::launch::async,
                                 [&client] { return mosquitto_loop_stop(client.m_mosq, false); });
        // Without force, mosquitto_loop_stop() joins the library's thread and would block for as
        // long as that thread went on. Called on a helper thread, it can be given a limit of five
        // seconds.
        ASSERT_EQ(joined.wait_for(5s), std::future_status::ready) << client.seen.text();
        EXPECT_EQ(joined.get(), MOSQ_ERR_SUCCESS);
        expectTheException(client.takeHandlerException(), handler);

        const std::size_t subscribed = client.seen.count("^subscribed$");
        ASSERT_EQ(client.reconnect(), MOSQ_ERR_SUCCESS);
        client.startLibraryLoop();
        expectItReceives(client, subscribed);
        return;
    }

    Thrower<MyKelMosquitto> client(handler);
    client.create("");
    ASSERT_EQ(client.setReconnectDelay(1, 1, false), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(client.addSubscription(0, kTopic), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    client.startThread();
    provoke(handler, client);
    ASSERT_TRUE(client.seen.waitFor(endLine, 5s)) << client.seen.text();
    // Past the thread's one-second reconnect delay: it has ended instead.
    std::this_thread::sleep_for(2s);
    // The line is recorded before onConnect can throw, so the first connection counts in all three
    // cases. A thread that had gone on to reconnect would have added a second one.
    EXPECT_EQ(client.seen.count("^connect rc=0$"), 1u) << client.seen.text();
    // The library returns -1 for the socket when there is no connection.
    EXPECT_LT(mosquitto_socket(client.m_mosq), 0);
    // The client holds the exception until it is taken, even across the exitThread() that follows.
    EXPECT_TRUE(client.handlerFailed());
    client.exitThread();
    expectTheException(client.takeHandlerException(), handler);

    ASSERT_EQ(client.addSubscription(0, kTopic), MOSQ_ERR_SUCCESS);  // exitThread emptied it
    const std::size_t subscribed = client.seen.count("^subscribed$");
    ASSERT_EQ(client.reconnect(), MOSQ_ERR_SUCCESS);
    client.startThread();
    expectItReceives(client, subscribed);
}

// All nine pairs of three handlers and three loops.
INSTANTIATE_TEST_SUITE_P(
    HandlersAndLoops, ThrowingHandlerTest,
    ::testing::Values(ThrowCase{"onMessage", Loop::Draining}, ThrowCase{"onConnect", Loop::Draining},
                      ThrowCase{"onDisconnect", Loop::Draining},
                      ThrowCase{"onMessage", Loop::Library}, ThrowCase{"onConnect", Loop::Library},
                      ThrowCase{"onDisconnect", Loop::Library},
                      ThrowCase{"onMessage", Loop::LoggingThread},
                      ThrowCase{"onConnect", Loop::LoggingThread},
                      ThrowCase{"onDisconnect", Loop::LoggingThread}),
    [](const auto& info) {
        return std::string(info.param.handler) + "Under" + loopName(info.param.loop);
    });

// onLog runs inside the library's log lock: the end comes with the next event.
TEST(ThrowingLogHandlerTest, AThrowFromOnLogEndsTheLibrarysLoopAtTheNextEvent)
{
    Broker broker;
    broker.start();
    class LogThrower : public RecordingClient {
    public:
        ~LogThrower() override { stopLibraryLoop(); }
        void onLog(int level, const char* str) override
        {
            // The base class comes first, so the line that sets off the throw is still recorded.
            RecordingClient::onLog(level, str);
            // exchange() returns the old value, so just one caller throws even if two threads log
            // at once. It is reached only for lines with PUBLISH in them; others leave the flag
            // alone.
            if (std::string(str).find("PUBLISH") != std::string::npos && !m_bThrown.exchange(true)) {
                throw std::runtime_error("boom in onLog");
            }
        }
        // Atomic, unlike the flag in Thrower, because onLog runs on the loop's thread as well as
        // on the one that publishes.
        std::atomic<bool> m_bThrown{false};
    } client;
    client.create("");
    ASSERT_EQ(client.addSubscription(0, kTopic), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(client.connect("127.0.0.1", kPlainPort, 60, ""), MOSQ_ERR_SUCCESS);
    client.startLibraryLoop();
    ASSERT_TRUE(client.events.waitFor("^subscribe ", 5s)) << client.events.text();
    // On this thread, inside the library's publish call.
    ASSERT_EQ(client.publish(kTopic, "logged"), MOSQ_ERR_SUCCESS);
    // The publish succeeded although onLog threw inside it: the exception was caught on the way
    // and kept in the client.
    EXPECT_TRUE(client.handlerFailed());
    ASSERT_TRUE(client.events.waitFor(
        "^log onLog threw: boom in onLog; the network loop ends$", 5s))
        << client.events.text();
    // An rc of 0 marks a disconnect that the client itself asked for, not a lost connection.
    EXPECT_TRUE(client.events.waitFor("^disconnect rc=0 ", 5s)) << client.events.text();
    expectTheException(client.takeHandlerException(), "onLog");
}
