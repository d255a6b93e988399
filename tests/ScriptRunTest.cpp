// scripts/run as people use it: beside another broker, with Ctrl-C, and with
// several runs at once. Each run gets a private broker folder and this
// build's driver, so the tests build nothing and meet no one's own broker.
#include "Broker.h"
#include "DriverRuns.h"
#include "Process.h"
#include "ProcessTable.h"
#include "TempDir.h"
#include "Tools.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace testsupport;

namespace {

const std::string kStarted = "^Started a private broker";
const std::string kStartedBesideAnother =
    "^Started a private broker on 127\\.0\\.0\\.1:1884 \\(TLS\\) that takes in every message of "
    "the broker on 1883";
const std::string kJoined = "^Using the private broker of another scripts/run\\.$";
// What a run says of the broker on 1883 that it leaves be.
const std::string kPlainPortTaken = "^Port 1883 on 127\\.0\\.0\\.1 is taken by another broker";
const std::string kUsesIt = "; this run uses it\\.$";
// The private broker's log line for a login it refused.
const std::string kRefusedLogin = "disconnected, not authorised.";
const std::string kAccepted = kTag + "onConnect,rc=0,";
const std::string kPublishRunMessage =
    "^mid=0,topic=test_topic,qos=0,retain=0,payloadlen=\\d+,payload=test message \\d+$";

// The status as a shell reports it: 128 + the signal for a process that a
// signal ended (bash before its traps are set), else the exit code.
int shellStatus(int status)
{
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

bool sleepFor(Clock::duration time)
{
    std::this_thread::sleep_for(time);
    return true;
}

// The signal masks of process pid, for a signal that seems lost.
std::string signalState(pid_t pid)
{
    std::string state = "--- /proc/" + std::to_string(pid) + "/status:\n";
    const std::string status = procFile(pid, "status");
    std::size_t at = 0;
    while (at < status.size()) {
        const std::size_t end = status.find('\n', at);
        const std::string line = status.substr(at, end == std::string::npos ? end : end - at + 1);
        if (line.rfind("Sig", 0) == 0 || line.rfind("ShdPnd", 0) == 0 || line.rfind("Name", 0) == 0) {
            state += line;
        }
        if (end == std::string::npos) {
            break;
        }
        at = end + 1;
    }
    return state;
}

std::string scriptPath()
{
    return std::string(kSourceDir) + "/scripts/run";
}

std::string output(const Process& run)
{
    return "--- stdout:\n" + run.out().text() + "--- stderr:\n" + run.err().text();
}

class ScriptRunTest : public ::testing::Test {
protected:
    ~ScriptRunTest() override
    {
        // A broker that a failed test left behind would outlive the test.
        for (const pid_t pid : processesMentioning(m_state.path())) {
            ::kill(pid, SIGKILL);
        }
    }

    // scripts/run MODE heading a process group of its own, as a shell in a
    // terminal starts it; the environment changes come on top.
    std::unique_ptr<Process> start(
        const std::string& mode,
        std::vector<std::pair<std::string, std::optional<std::string>>> environment = {})
    {
        return startWith({mode}, std::move(environment));
    }

    std::unique_ptr<Process> startWith(
        const std::vector<std::string>& arguments,
        std::vector<std::pair<std::string, std::optional<std::string>>> environment = {})
    {
        ProcessOptions options;
        options.argv = {KELMOSQUITTO_TEST_SETSID, "/bin/bash", scriptPath()};
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        options.environment = {{"KELMOSQUITTO_STATE_DIR", m_state.path()},
                               {"KELMOSQUITTO_BUILD_DIR", KELMOSQUITTO_TEST_BUILD_DIR},
                               {"KELMOSQUITTO_NO_BUILD", "1"},
                               {"KELMOSQUITTO_PASSWORD", std::nullopt},
                               {"KELMOSQUITTO_USERNAME", std::nullopt},
                               {"KELMOSQUITTO_CAFILE", std::nullopt}};
        options.environment.insert(options.environment.end(), environment.begin(),
                                   environment.end());
        auto run = std::make_unique<Process>(std::move(options));
        // setsid makes the group as it starts; a terminal's group exists before its keys.
        const Clock::time_point deadline = Clock::now() + 10s;
        while (getpgid(run->pid()) != run->pid() && Clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        return run;
    }

    std::string brokerFile(const std::string& name) const
    {
        return m_state.file("broker/" + name);
    }

    std::vector<pid_t> brokers() const
    {
        return processesMentioning(brokerFile("mosquitto.conf"));
    }

    // Waits until the private broker's log holds count refused logins.
    bool refusedLogins(std::size_t count) const
    {
        const Clock::time_point deadline = Clock::now() + 30s;
        do {
            const std::string log = readFile(brokerFile("mosquitto.log"));
            std::size_t found = 0;
            for (std::size_t at = log.find(kRefusedLogin); at != std::string::npos;
                 at = log.find(kRefusedLogin, at + 1)) {
                ++found;
            }
            if (found >= count) {
                return found == count;
            }
            std::this_thread::sleep_for(20ms);
        } while (Clock::now() < deadline);
        return false;
    }

    bool pidFileExists() const { return access(brokerFile("mosquitto.pid").c_str(), F_OK) == 0; }

    // A run that found the private broker up; its stop ends the run.
    static void endInOrder(Process& run)
    {
        run.write("\n");
        expectOrderlyEnd(run, 20s);
    }

    // A terminal's Ctrl-C: the run ends with 130. bash 5.2 can miss a SIGINT
    // that comes just as a command it waits for ends (a race in its wait,
    // most often for a command substitution); a person then presses Ctrl-C
    // again, and so does this, up to presses times in all. Returns the
    // presses it took.
    static int interrupt(Process& run, int presses = 1)
    {
        for (int press = 1; press <= presses; ++press) {
            EXPECT_EQ(::kill(-run.pid(), SIGINT), 0);
            // A run that saw the key ends within a second or two.
            const std::optional<int> status = run.waitExit(press < presses ? 10s : 20s);
            if (status) {
                EXPECT_EQ(shellStatus(*status), 130) << output(run);
                return press;
            }
        }
        ADD_FAILURE() << "the run did not end\n" << output(run) << signalState(run.pid());
        return presses;
    }

    // Publishes on 1883 until the message shows in the run's output.
    static bool reaches(Process& run, const std::string& payload)
    {
        for (int attempt = 0; attempt < 40; ++attempt) {
            publishOnPlainPort("test_topic", payload);
            if (run.out().waitFor(messageLine(payload), 250ms)) {
                return true;
            }
        }
        return false;
    }

    TempDir m_state;
};

}  // namespace

// The distribution's broker holds 1883: the private broker takes 1884 alone
// and brings that broker's messages to the subscribe run, and leaves it be.
// The publish run talks to the broker on 1883, whichever run came first, and
// each run says which broker it uses.
TEST_F(ScriptRunTest, BesideAForeignBrokerOn1883EachRunSaysWhichBrokerItUses)
{
    for (const bool publishFirst : {false, true}) {
        SCOPED_TRACE(publishFirst ? "publish run first" : "subscribe run first");
        Broker foreign;
        foreign.start();
        std::unique_ptr<Process> subscribe;
        std::unique_ptr<Process> publish;
        if (publishFirst) {
            publish = start("publish");
            ASSERT_TRUE(publish->err().waitFor(kStartedBesideAnother + "\\.$", 30s)) << output(*publish);
            subscribe = start("subscribe");
            ASSERT_TRUE(subscribe->err().waitFor(
                "^Using the private broker of another scripts/run, on 127\\.0\\.0\\.1:1884 \\(TLS\\), "
                "which takes in every message of the broker on 1883\\.$",
                30s))
                << output(*subscribe);
        } else {
            subscribe = start("subscribe");
            ASSERT_TRUE(subscribe->err().waitFor(kStartedBesideAnother + kUsesIt, 30s))
                << output(*subscribe);
            ASSERT_TRUE(subscribe->out().waitFor(kSubscribed, 30s)) << output(*subscribe);
            publish = start("publish");
            ASSERT_TRUE(publish->err().waitFor(
                "^The private broker of another scripts/run, on 127\\.0\\.0\\.1:1884 \\(TLS\\), takes "
                "in every message of the broker on 1883\\.$",
                30s))
                << output(*publish);
        }
        EXPECT_EQ(publish->err().count(kPlainPortTaken + kUsesIt), 1u) << output(*publish);
        EXPECT_EQ(subscribe->err().count(kPlainPortTaken + "\\.$"), 1u) << output(*subscribe);
        ASSERT_TRUE(subscribe->out().waitFor(kSubscribed, 30s)) << output(*subscribe);
        // Only the broker on 1883 can have handed them on: the private one has no 1883.
        EXPECT_TRUE(subscribe->out().waitFor(kPublishRunMessage, 10s))
            << output(*subscribe) << output(*publish);
        EXPECT_TRUE(reaches(*subscribe, "published on the foreign broker")) << output(*subscribe);
        EXPECT_EQ(brokers().size(), 1u);

        interrupt(*publish);
        endInOrder(*subscribe);
        EXPECT_TRUE(brokers().empty());
        EXPECT_FALSE(pidFileExists());
        EXPECT_TRUE(portListening(kPlainPort)) << "the foreign broker was stopped";
    }
}

// The broker on 1883 goes (stopped, say) while a run uses the private broker
// it bridged: a run that joins is told that 1883 is unserved.
TEST_F(ScriptRunTest, AfterTheBrokerOn1883HasGoneAJoiningRunIsToldSo)
{
    auto foreign = std::make_unique<Broker>();
    foreign->start();
    auto first = start("subscribe");
    ASSERT_TRUE(first->err().waitFor(kStartedBesideAnother, 30s)) << output(*first);
    ASSERT_TRUE(first->out().waitFor(kSubscribed, 30s)) << output(*first);
    foreign.reset();

    auto second = start("publish");
    EXPECT_TRUE(second->err().waitFor("^The private broker listens on 127\\.0\\.0\\.1:1884 alone and "
                                      "nothing listens on 127\\.0\\.0\\.1:1883 any more; ",
                                      30s))
        << output(*second);
    EXPECT_TRUE(second->out().waitFor("^publish ret=4$", 10s)) << output(*second);
    EXPECT_EQ(second->err().count(kJoined) + second->err().count(kPlainPortTaken), 0u)
        << output(*second);
    interrupt(*second);
    endInOrder(*first);
    EXPECT_TRUE(brokers().empty());
}

// Before anything is installed, built or started, the mode is checked as the
// driver checks it: publish or subscribe in any letter case. Anything else
// gets the driver's usage line and status 2 at once.
TEST_F(ScriptRunTest, AModeThatNamesNoRunGetsTheUsageLineAndNothingIsBuiltOrStarted)
{
    const std::vector<std::vector<std::string>> wrong = {
        {}, {""}, {"pub"}, {"publishing"}, {"Subscribe "}, {"--help", "publish"}};
    for (const std::vector<std::string>& arguments : wrong) {
        SCOPED_TRACE(arguments.empty() ? "no argument" : "\"" + arguments[0] + "\"");
        // A build of its own and no KELMOSQUITTO_NO_BUILD: a run that went on would build there.
        TempDir build;
        auto run = startWith(arguments, {{"KELMOSQUITTO_NO_BUILD", std::nullopt},
                                         {"KELMOSQUITTO_BUILD_DIR", build.path()}});
        const std::optional<int> status = run->waitExit(5s);
        if (!status) {
            ::kill(-run->pid(), SIGKILL);
        }
        ASSERT_TRUE(status) << output(*run);
        EXPECT_EQ(shellStatus(*status), 2) << output(*run);
        EXPECT_EQ(run->err().text(), "usage: " + scriptPath() + " publish|subscribe\n");
        EXPECT_EQ(run->out().text(), "");
        EXPECT_TRUE(std::filesystem::is_empty(build.path()));
        EXPECT_TRUE(std::filesystem::is_empty(m_state.path()));
    }

    struct Right {
        const char* mode;
        const char* startLine;
    };
    for (const Right& right : {Right{"PUBLISH", "^startPublish$"}, Right{"SubScribe", "^startSubscribe$"}}) {
        SCOPED_TRACE(right.mode);
        auto run = start(right.mode);
        ASSERT_TRUE(run->out().waitFor(right.startLine, 30s)) << output(*run);
        EXPECT_EQ(run->err().count(kStarted), 1u) << output(*run);
        if (std::string(right.mode) == "PUBLISH") {
            EXPECT_TRUE(run->out().waitFor("^publish ret=0$", 10s)) << output(*run);
            interrupt(*run);
        } else {
            ASSERT_TRUE(run->out().waitFor(kSubscribed, 30s)) << output(*run);
            endInOrder(*run);
        }
        EXPECT_TRUE(brokers().empty());
    }
}

// KELMOSQUITTO_NO_BUILD with a build folder that holds no driver: one line
// that says where it looked and how to build, status 1, and no broker.
TEST_F(ScriptRunTest, WithoutABuiltDriverNoBuildSaysSoBeforeAnyBrokerStarts)
{
    for (const char* mode : {"subscribe", "publish"}) {
        SCOPED_TRACE(mode);
        TempDir build;
        auto run = start(mode, {{"KELMOSQUITTO_BUILD_DIR", build.path()}});
        const std::optional<int> status = run->waitExit(10s);
        if (!status) {
            ::kill(-run->pid(), SIGKILL);
        }
        ASSERT_TRUE(status) << output(*run);
        EXPECT_EQ(shellStatus(*status), 1) << output(*run);
        EXPECT_EQ(run->err().text(),
                  "No driver at " + build.path() +
                      "/bin/kelmosquitto-driver: build it with scripts/run (without "
                      "KELMOSQUITTO_NO_BUILD) or scripts/test, or set KELMOSQUITTO_BUILD_DIR to "
                      "the build that has it.\n");
        EXPECT_EQ(run->out().text(), "");
        EXPECT_TRUE(brokers().empty());
        EXPECT_FALSE(std::filesystem::exists(brokerFile("mosquitto.conf")));
    }
}

// A run of another state folder (or checkout) finds the private broker of
// this one on 1884: not its certificates, so it says so and stops, where the
// subscribe run would fail at its TLS set-up. Given that folder, it joins.
TEST_F(ScriptRunTest, ARunOfAnotherStateFolderIsToldThePrivateBrokerIsNotItsOwn)
{
    auto publish = start("publish");
    ASSERT_TRUE(publish->err().waitFor(kStarted, 30s)) << output(*publish);

    TempDir otherState;
    auto other = start("subscribe", {{"KELMOSQUITTO_STATE_DIR", otherState.path()}});
    EXPECT_EQ(other->exitCode(20s), 1) << output(*other);
    EXPECT_TRUE(other->err().waitFor("^Port 1884 on 127\\.0\\.0\\.1 is taken by the private broker of "
                                     "another checkout or state folder, ",
                                     0s))
        << output(*other);
    EXPECT_EQ(other->err().lines().size(), 1u) << output(*other);
    EXPECT_EQ(other->out().text(), "") << "the driver was started";

    auto joined = start("subscribe");
    ASSERT_TRUE(joined->err().waitFor(kJoined, 30s)) << output(*joined);
    EXPECT_TRUE(joined->out().waitFor(kPublishRunMessage, 30s)) << output(*joined);

    endInOrder(*joined);
    interrupt(*publish);
    EXPECT_TRUE(brokers().empty());
}

// A terminal's Ctrl-C signals the whole foreground process group. Whenever it
// comes, the run ends with 130 and leaves no broker and no pid file.
TEST_F(ScriptRunTest, CtrlCAtAnyMomentEndsWith130AndLeavesNoBroker)
{
    struct Moment {
        const char* name;
        std::function<bool(Process&)> reach;
        // Before the driver runs, while the script's own commands come and go,
        // bash may miss the key (see interrupt); later the driver takes it.
        bool startUp = false;
    };
    const std::vector<Moment> moments = {
        {"at once", [](Process&) { return true; }, true},
        // Within the certificates, the password file and the broker's start.
        {"50 ms in", [](Process&) { return sleepFor(50ms); }, true},
        {"150 ms in", [](Process&) { return sleepFor(150ms); }, true},
        {"300 ms in", [](Process&) { return sleepFor(300ms); }, true},
        {"once the broker is up",
         [](Process& run) { return bool(run.err().waitFor(kStarted, 30s)); }, true},
        {"while subscribed", [](Process& run) { return bool(run.out().waitFor(kSubscribed, 30s)); }},
        {"at the driver's own key wait",
         [](Process& run) {
             if (!run.out().waitFor(kSubscribed, 30s)) {
                 return false;
             }
             run.write("\n");
             return bool(run.out().waitFor(kStopEnd, 20s));
         }},
        {"at the pause prompt",
         [](Process& run) {
             if (!run.out().waitFor(kSubscribed, 30s)) {
                 return false;
             }
             run.write("\n");
             if (!run.out().waitFor(kStopEnd, 20s)) {
                 return false;
             }
             run.write("\n");
             // The key is read by dd, which the pause starts just after its prompt.
             return run.out().waitForText(kPausePrompt, 10s) && groupRuns(run.pid(), "dd", 10s);
         }},
    };
    int missedKeys = 0;
    for (const Moment& moment : moments) {
        SCOPED_TRACE(moment.name);
        auto run = start("subscribe");
        ASSERT_TRUE(moment.reach(*run)) << output(*run);
        missedKeys += interrupt(*run, moment.startUp ? 2 : 1) - 1;
        EXPECT_TRUE(brokers().empty()) << output(*run);
        EXPECT_FALSE(pidFileExists()) << output(*run);
        // The clean-up looks at files that may be gone, and says nothing of it.
        EXPECT_EQ(run->err().count("No such file"), 0u) << output(*run);
    }
    // bash misses one rarely; more than one is the script losing them.
    EXPECT_LE(missedKeys, 1);
}

// Two runs started in the same instant share one broker.
TEST_F(ScriptRunTest, TwoRunsStartedTogetherShareOneBroker)
{
    auto subscribe = start("subscribe");
    auto publish = start("publish");
    ASSERT_TRUE(subscribe->out().waitFor(kSubscribed, 30s)) << output(*subscribe);
    EXPECT_TRUE(subscribe->out().waitFor(kPublishRunMessage, 10s))
        << output(*subscribe) << output(*publish);
    EXPECT_EQ(subscribe->err().count(kStarted) + publish->err().count(kStarted), 1u)
        << output(*subscribe) << output(*publish);
    EXPECT_EQ(subscribe->err().count(kJoined) + publish->err().count(kJoined), 1u);
    EXPECT_EQ(brokers().size(), 1u);

    interrupt(*publish);
    endInOrder(*subscribe);
    EXPECT_TRUE(brokers().empty());
    EXPECT_FALSE(pidFileExists());
}

// A subscribe run that finds another one running says in one line that the
// two share the fixed client id and take turns, and goes on: the broker hands
// the connection to the newer one. A publish run is not such a run, and once
// the others have ended a new subscribe run says nothing of it.
TEST_F(ScriptRunTest, ASecondSubscribeRunSaysTheTwoTakeTurnsWithOneClientId)
{
    const std::string takeTurns =
        "^Another scripts/run subscribe uses this broker with the same client id, "
        "vorlix_subscribe_0: the broker keeps one of the two connected at a time, so the two "
        "take the connection from each other \\(onDisconnect,rc=7\\) and take turns, each after "
        "its 15-second reconnect delay\\.$";
    auto publish = start("publish");
    ASSERT_TRUE(publish->err().waitFor(kStarted, 30s)) << output(*publish);
    auto first = start("subscribe");
    ASSERT_TRUE(first->err().waitFor(kJoined, 30s)) << output(*first);
    ASSERT_TRUE(first->out().waitFor(kSubscribed, 30s)) << output(*first);

    auto second = start("subscribe");
    ASSERT_TRUE(second->err().waitFor(takeTurns, 30s)) << output(*second);
    ASSERT_TRUE(second->out().waitFor(kSubscribed, 30s)) << output(*second);
    EXPECT_TRUE(first->out().waitFor(kTag + "onDisconnect,rc=7,", 10s)) << output(*first);
    EXPECT_EQ(second->err().count(takeTurns), 1u) << output(*second);
    EXPECT_EQ(first->err().count(takeTurns) + publish->err().count(takeTurns), 0u)
        << output(*first) << output(*publish);

    endInOrder(*second);
    endInOrder(*first);
    auto third = start("subscribe");
    ASSERT_TRUE(third->out().waitFor(kSubscribed, 30s)) << output(*third);
    EXPECT_EQ(third->err().count(takeTurns), 0u) << output(*third);
    endInOrder(*third);
    interrupt(*publish);
    EXPECT_TRUE(brokers().empty());
}

// The broker lives until the last run that uses it ends, not the one that
// started it.
TEST_F(ScriptRunTest, TheBrokerStaysUntilTheLastRunThatUsesItEnds)
{
    auto subscribe = start("subscribe");
    ASSERT_TRUE(subscribe->err().waitFor(kStarted, 30s)) << output(*subscribe);
    ASSERT_TRUE(subscribe->out().waitFor(kSubscribed, 30s)) << output(*subscribe);
    auto publish = start("publish");
    ASSERT_TRUE(publish->err().waitFor(kJoined, 30s)) << output(*publish);
    EXPECT_TRUE(subscribe->out().waitFor(kPublishRunMessage, 10s)) << output(*subscribe);

    endInOrder(*subscribe);
    EXPECT_EQ(brokers().size(), 1u);
    Process watcher(foreignSubscriber());
    EXPECT_TRUE(watcher.out().waitFor("^test_topic test message \\d+$", 10s)) << output(*publish);
    EXPECT_EQ(publish->out().count("^publish ret=0$"), publish->out().count("^publish ret="))
        << output(*publish);

    interrupt(*publish);
    EXPECT_TRUE(brokers().empty());
    EXPECT_FALSE(pidFileExists());
}

// The private broker's account does not depend on which run started it: a
// wrong password is refused whether its run starts the broker or joins it,
// and the broker's own password works in either case. A Ctrl-C of the run
// that started the broker leaves it to the others.
TEST_F(ScriptRunTest, AWrongPasswordIsRefusedInEveryOrderAndCtrlCLeavesTheBrokerToOthers)
{
    // The refusal shows in the driver as onConnect,rc=5, or as a broken pipe
    // when the broker closes before the run's SUBSCRIBE has gone out; the
    // broker's log tells it either way.
    auto wrongFirst = start("subscribe", {{"KELMOSQUITTO_PASSWORD", "wrong"}});
    ASSERT_TRUE(wrongFirst->err().waitFor(kStarted, 30s)) << output(*wrongFirst);
    EXPECT_TRUE(refusedLogins(1)) << readFile(brokerFile("mosquitto.log"));

    auto right = start("subscribe");
    ASSERT_TRUE(right->out().waitFor(kAccepted, 30s)) << output(*right);
    ASSERT_TRUE(right->out().waitFor(kSubscribed, 30s)) << output(*right);

    auto wrongLater = start("subscribe", {{"KELMOSQUITTO_PASSWORD", "wrong"}});
    ASSERT_TRUE(wrongLater->err().waitFor(kJoined, 30s)) << output(*wrongLater);
    EXPECT_TRUE(refusedLogins(2)) << readFile(brokerFile("mosquitto.log"));

    // The README's way to try the account: mosquitto_sub with its options
    // file, so that the password goes on no command line.
    ProcessOptions options;
    options.argv = {kMosquittoSub, "-h", "127.0.0.1", "-p", std::to_string(kTlsPort),
                    "--cafile", brokerFile("ca.crt"), "-t", "test_topic", "-C", "1"};
    options.environment = {{"XDG_CONFIG_HOME", m_state.file("broker")}};
    options.input = StandardInput::DevNull;
    Process account(std::move(options));

    for (Process* run : {wrongFirst.get(), wrongLater.get()}) {
        EXPECT_EQ(run->out().count(kAccepted), 0u) << output(*run);
        interrupt(*run);
    }
    EXPECT_EQ(brokers().size(), 1u);
    EXPECT_TRUE(reaches(*right, "still served"));
    for (int attempt = 0; attempt < 40 && !account.waitExit(250ms); ++attempt) {
        publishOnPlainPort("test_topic", "still served");
    }
    EXPECT_EQ(account.exitCode(0s), 0) << output(account);
    EXPECT_TRUE(account.out().waitFor("^still served$", 0s)) << output(account);

    endInOrder(*right);
    EXPECT_TRUE(brokers().empty());
    EXPECT_FALSE(pidFileExists());
}
