/*
 * Compares ways of learning the outcome of QoS 1 messages by running separate publisher programs
 * and parsing the result they write to standard error. Each round times publishing with a callback
 * against plain publishing and, if Paho C++ is in the build, a Completion against a Paho token.
 * The times go into one Series per comparison, which are printed after the last round. A single
 * run in memory mode then gives the heap figures.
 */
#include "OutcomeBench.h"

#include "Process.h"
#include "Report.h"

#include <cstdio>
#include <cstdlib>

namespace bench {
namespace {

using namespace std::chrono_literals;

// Runs one publisher to its end and returns what follows "result " in its error output. Any exit
// code other than 0 ends in fail(), as does output without that word.
std::string runOutcomePublisher(const Setup& setup, std::vector<std::string> argv)
{
    testsupport::ProcessOptions options;
    options.argv = std::move(argv);
    options.input = testsupport::StandardInput::DevNull;
    options.cpu = setup.publisherCpu;
    testsupport::Process publisher(options);
    if (publisher.exitCode(300s) != 0) {
        fail(options.argv.at(0) + " failed: " + publisher.err().text());
    }
    // Read after the exit, when the publisher has nothing more to write.
    const std::string text = publisher.err().text();
    const std::size_t field = text.find("result ");
    if (field == std::string::npos) {
        fail(options.argv.at(0) + " reported nothing: " + text);
    }
    // 7 is the length of "result ", so "result seconds=1.5" becomes "seconds=1.5".
    return text.substr(field + 7);
}

double seconds(const Setup& setup, const std::string& program, const std::string& mode)
{
    std::vector<std::string> argv = {setup.program(program), "--messages",
                                     std::to_string(setup.messages), "--size",
                                     std::to_string(setup.size), "--port",
                                     std::to_string(setup.plainPort)};
    // An empty mode leaves the option out altogether, as for the Paho publisher, which is started
    // without one.
    if (!mode.empty()) {
        argv.insert(argv.end(), {"--mode", mode});
    }
    const std::string result = runOutcomePublisher(setup, argv);
    // Skips the 8 characters of "seconds="; strtod stops at the first character that is not part
    // of the number, so other fields may follow.
    return std::strtod(result.c_str() + result.find("seconds=") + 8, nullptr);
}

// Takes the number after the first "name=" in the result: from "raw=400 plain=520", "plain" gives
// 520. The name has to occur, and must not appear earlier as the end of a longer field name.
double field(const std::string& result, const std::string& name)
{
    return std::strtod(result.c_str() + result.find(name + "=") + name.size() + 1, nullptr);
}

}  // namespace

void benchOutcomes(const Setup& setup)
{
    Series callbackRate;
    Series waitableTime;
    const std::string loadBefore = loadAverage();
    for (long round = 0; round < setup.rounds; ++round) {
        progress("outcomes", round, setup.rounds);
        for (const int i : roundOrder(2, round)) {
            const double s = seconds(setup, "kelmosquitto-bench-outcome-publisher",
                                     i == kA ? "callback" : "plain");
            // Stored as a rate, not a time: 100,000 messages in 2 s are 50,000 a second. More is
            // better here, while in 8b less is.
            callbackRate.add(i, static_cast<double>(setup.messages) / s);
        }
        // Without Paho C++ the second series stays empty, and the same condition below prints a
        // note in place of its table.
        if (KELMOSQUITTO_BENCH_HAVE_PAHO) {
            for (const int i : roundOrder(2, round)) {
                // Here the index picks the program as well as the mode: kA is the wrapper's
                // publisher with a Completion, the other is Paho's.
                waitableTime.add(i, i == kA ? seconds(setup, "kelmosquitto-bench-outcome-publisher",
                                                      "waitable")
                                            : seconds(setup, "kelmosquitto-bench-paho-publisher",
                                                      ""));
            }
        }
    }
    printSectionHead("8. QoS 1 publishing with a callback per message (A) against plain "
                     "publish() (B)",
                     "Plain listener, the library's loop thread, " +
                         std::to_string(setup.messages) + " messages of " +
                         std::to_string(setup.size) + " bytes, 1,000 in flight",
                     setup.rounds, loadBefore, false);
    printRow("throughput", "msg/s", callbackRate, 1.0, false);
    if (KELMOSQUITTO_BENCH_HAVE_PAHO) {
        printSectionHead("8b. QoS 1 publishing with a Completion per message (A) against Paho C++ "
                         "with a token per message (B), each waiting on every 1000th",
                         "Plain listener, " + std::to_string(setup.messages) + " messages of " +
                             std::to_string(setup.size) + " bytes",
                         setup.rounds, loadBefore, false);
        // The series holds seconds for the whole run, and 1e3 turns them into milliseconds.
        printRow("time", "ms", waitableTime, 1e3, false);
    } else {
        std::printf("\n- Paho C++ is not in this build: 8b left out\n");
    }
    // Run once, outside the rounds, so these figures are single values without a spread.
    const std::string memory = runOutcomePublisher(
        setup, {setup.program("kelmosquitto-bench-outcome-publisher"), "--mode", "memory",
                "--messages", std::to_string(setup.messages)});
    // The cost of the wrapper's entry is the difference from the raw handle: with raw 400 and
    // plain 520 bytes, the entry takes 120. The callback and Completion figures are also taken
    // from raw, so they include the plain entry.
    std::printf("\n8c. Heap bytes per queued QoS 1 message of 64 bytes (no connection): "
                "mosquitto_publish on the handle %.0f, publish() %.0f, with a callback %.0f, "
                "with a Completion %.0f; the wrapper's entry costs %.0f bytes, with a callback "
                "%.0f, with a Completion %.0f\n",
                field(memory, "raw"), field(memory, "plain"), field(memory, "callback"),
                field(memory, "waitable"), field(memory, "plain") - field(memory, "raw"),
                field(memory, "callback") - field(memory, "raw"),
                field(memory, "waitable") - field(memory, "raw"));
}

}  // namespace bench
