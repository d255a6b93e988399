// valgrind memcheck of the driver's two runs end to end: no invalid access,
// no definite or indirect leak. Suppressions, each with its reason, are in
// tests/valgrind.supp.
#include "Broker.h"
#include "DriverRuns.h"
#include "Process.h"
#include "TempDir.h"
#include "Tools.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

// The broker's password file and the driver's login both take it from here, so the two sides
// cannot drift apart.
const std::string kPassword = "pw-valgrind-42c6";
constexpr int kErrorExit = 99;  // valgrind's exit code when it found an error

// The driver run of options under memcheck, its report in logFile.
ProcessOptions underValgrind(ProcessOptions options, const std::string& logFile)
{
    // The leak kinds are given twice because --show-leak-kinds only chooses what is listed, while
    // --errors-for-leak-kinds makes these leaks count as errors and so brings in the exit code.
    // Blocks that are still reachable do not fail a run.
    const std::vector<std::string> valgrind = {
        KELMOSQUITTO_TEST_VALGRIND,
        "--tool=memcheck",
        "--leak-check=full",
        "--show-leak-kinds=definite,indirect",
        "--errors-for-leak-kinds=definite,indirect",
        "--error-exitcode=" + std::to_string(kErrorExit),
        "--suppressions=" + std::string(kSourceDir) + "/tests/valgrind.supp",
        "--log-file=" + logFile,
    };
    // Valgrind has to come first: it takes what follows its own options as the program to run and
    // that program's arguments.
    options.argv.insert(options.argv.begin(), valgrind.begin(), valgrind.end());
    return options;
}

// The summary lines of a memcheck report, without the "==pid== " prefix.
std::vector<std::string> summaryLines(const std::string& logFile)
{
    std::vector<std::string> result;
    std::istringstream report(readFile(logFile));
    bool inSummary = false;
    for (std::string line; std::getline(report, line);) {
        // In "==123== LEAK SUMMARY:" the first "== " is at index 5, so the text starts at index 8.
        // The indentation of the figures stays.
        const std::size_t start = line.find("== ");
        const std::string text = start == std::string::npos ? line : line.substr(start + 3);
        if (text.rfind("HEAP SUMMARY:", 0) == 0 || text.rfind("LEAK SUMMARY:", 0) == 0) {
            inSummary = true;
        }
        // "erun with" without its first letter matches both "Rerun" and "rerun".
        const bool hint = text.find("erun with") != std::string::npos ||
                          text.find("Reachable blocks") != std::string::npos ||
                          text.find("For lists of") != std::string::npos;
        if (inSummary && !text.empty() && !hint) {
            result.push_back(text);
        }
    }
    return result;
}

void expectCleanReport(const std::string& name, const std::string& logFile)
{
    const std::string report = readFile(logFile);
    EXPECT_NE(report.find("ERROR SUMMARY: 0 errors from 0 contexts"), std::string::npos) << report;
    // Both searches must stop at the same place. With "definitely lost: 48 bytes" the first finds
    // a position and the second finds none, so the check fails. When nothing is left on the heap
    // memcheck prints no such line, both give npos, and it passes.
    EXPECT_EQ(report.find("definitely lost: "), report.find("definitely lost: 0 bytes")) << report;
    EXPECT_EQ(report.find("indirectly lost: "), report.find("indirectly lost: 0 bytes")) << report;
    for (const std::string& line : summaryLines(logFile)) {
        std::printf("figures: valgrind %s: %s\n", name.c_str(), line.c_str());
    }
}

// valgrind is optional for a build; scripts/test installs it.
class ValgrindTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp() also keeps the test body from running, so no broker is started.
        if (std::string(KELMOSQUITTO_TEST_VALGRIND).empty()) {
            GTEST_SKIP() << "valgrind was not found when this build was configured; install it "
                            "(scripts/test does) and configure again to run this case";
        }
    }
};

}  // namespace

TEST_F(ValgrindTest, ThePublishRunAgainstABrokerIsClean)
{
    Broker broker;
    broker.start();
    // The subscriber must be in place before the driver publishes, since the broker does not hold
    // QoS 0 messages for one that comes later.
    Process subscriber(foreignSubscriber());
    ASSERT_TRUE(broker.log().waitFor("\ttest_topic \\(QoS 0\\)$", 5s));

    // Declared before the process that logs into it, so the directory is removed after that
    // process is gone.
    TempDir dir;
    Process run(underValgrind(driverRun({"publish"}), dir.file("memcheck.log")));
    ASSERT_TRUE(run.out().waitFor(kTag + "onDisconnect,rc=0,", 150s)) << run.out().text();
    ASSERT_TRUE(subscriber.out().waitFor("^test_topic test message 100$", 5s));
    // Comparing the whole list also catches a message that is repeated or out of order.
    EXPECT_EQ(subscriber.out().texts(), publishRunMessages());
    run.write("\n");
    ASSERT_TRUE(run.out().waitForText(kPausePrompt, 20s));
    run.closeInput();
    // Memcheck writes its summaries when the program ends, so the report is judged only after the
    // exit. An error found by memcheck gives 99 here instead of 0.
    EXPECT_EQ(run.exitCode(60s), 0) << readFile(dir.file("memcheck.log"));
    expectCleanReport("publish", dir.file("memcheck.log"));
}

TEST_F(ValgrindTest, TheSubscribeRunOverTlsWithAMessageAndAnOrderlyStopIsClean)
{
    Broker broker(tlsBroker(kPassword));
    broker.start();
    TempDir dir;
    Process run(underValgrind(subscribeRun(broker.caFile(), kPassword), dir.file("memcheck.log")));
    ASSERT_TRUE(run.out().waitFor(kSubscribed, 60s))
        << run.out().text() << run.err().text();
    // The message goes in through the plain listener and reaches the driver through the TLS one.
    publishOnPlainPort("test_topic", "checked by memcheck");
    ASSERT_TRUE(run.out().waitFor(messageLine("checked by memcheck"), 20s)) << run.out().text();
    run.write("\n");
    ASSERT_TRUE(run.out().waitFor(kStopEnd, 30s)) << run.out().text();
    run.write("\n");
    ASSERT_TRUE(run.out().waitForText(kPausePrompt, 20s));
    run.closeInput();
    EXPECT_EQ(run.exitCode(60s), 0) << readFile(dir.file("memcheck.log"));
    EXPECT_EQ(run.out().count(kWatchdog), 0u);
    expectCleanReport("subscribe", dir.file("memcheck.log"));
}
