/*
 * Measures how fast a subscriber process takes in a flood of messages, and the CPU time it spends
 * on it. runReceive starts the subscriber, waits until it has subscribed, publishes the flood, and
 * only then sends the byte that lets it go on; the time comes from the result line on its error
 * output. benchReceive repeats this for each contender in each round and prints the medians.
 */
#include "ReceiveBench.h"

#include "BenchCommon.h"
#include "Process.h"
#include "ProcessUsage.h"
#include "Report.h"

#include <cstdio>
#include <cstdlib>

namespace bench {
namespace {

using namespace std::chrono_literals;

// The key is searched for only after "result ", so earlier output cannot match. From "result
// seconds=2.5" the key "seconds" gives 2.5; a missing marker or key ends in fail.
double resultField(const std::string& errorText, const std::string& key)
{
    const std::size_t at = errorText.find("result ");
    const std::size_t field = at == std::string::npos ? at : errorText.find(key + "=", at);
    if (field == std::string::npos) {
        fail("no " + key + " in the result: " + errorText);
    }
    return std::strtod(errorText.c_str() + field + key.size() + 1, nullptr);
}

}  // namespace

ReceiveRun runReceive(const Setup& setup, const std::string& kind, long messages,
                      const std::string& callgrindOut, const std::string& binDir)
{
    testsupport::ProcessOptions options;
    // Under callgrind, valgrind is the program started and the subscriber with its options becomes
    // its argument, so these must stand first.
    if (!callgrindOut.empty()) {
        options.argv = {KELMOSQUITTO_BENCH_VALGRIND, "--tool=callgrind",
                        "--callgrind-out-file=" + callgrindOut};
    }
    options.argv.insert(options.argv.end(),
                        {(binDir.empty() ? setup.binDir : binDir) +
                             "/kelmosquitto-bench-subscriber",
                         "--client", kind, "--messages", std::to_string(messages)});
    options.cpu = setup.contenderCpu;
    testsupport::Process subscriber(options);
    if (!subscriber.out().waitFor("^ready$", 120s)) {
        fail("the " + kind + " subscriber did not subscribe: " + subscriber.err().text());
    }
    // Publishing has to come before the "g", or the run would time the publisher as well as the
    // subscriber.
    publish(setup, "bench/flood", messages, setup.size);
    subscriber.write("g");
    if (subscriber.exitCode(600s) != 0) {
        fail("the " + kind + " subscriber failed: " + subscriber.err().text());
    }
    // The usage is read after exitCode, when the process has ended, so it covers startup and
    // connecting too.
    return {static_cast<double>(messages) / resultField(subscriber.err().text(), "seconds"),
            cpuSeconds(subscriber.usage())};
}

void benchReceive(const Setup& setup)
{
    Series rate, cpu;
    const std::string loadBefore = loadAverage();
    const int contenders = setup.hasBaseline() ? 3 : 2;
    for (long round = 0; round < setup.rounds; ++round) {
        progress("receive", round, setup.rounds);
        for (const int i : roundOrder(contenders, round)) {
            const ReceiveRun run =
                i == kA    ? runReceive(setup, "wrapper", setup.messages)
                : i == kB  ? runReceive(setup, "raw", setup.messages)
                           : runReceive(setup, "wrapper", setup.messages, "", setup.baselineDir);
            rate.add(i, run.rate);
            // Kept in seconds per message; printRow scales it by 1e6, so 2 s over 1000000 messages
            // shows as 2 us.
            cpu.add(i, run.cpuSeconds / static_cast<double>(setup.messages));
        }
    }
    const bool baseline = setup.hasBaseline();
    printSectionHead("1. Receive rate: KelMosquitto (A) against raw libmosquitto (B)",
                     "Plain listener; " + std::to_string(setup.messages) + " QoS 0 messages of " +
                         std::to_string(setup.size) + " bytes, drained from the broker's queue",
                     setup.rounds, loadBefore, baseline);
    printRow("messages per second", "", rate, 1, baseline);
    printRow("CPU per message (whole process)", "us", cpu, 1e6, baseline);
}

}  // namespace bench
