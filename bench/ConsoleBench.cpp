/*
 * Runs the console contenders against one another and prints a Markdown section for each scenario.
 * Every section function goes through its rounds in the order roundOrder gives, files each figure
 * in a Series under the contender's index, and prints after the last round. Flood, large and
 * memory runs drain a queue that was filled while the contender stood still; paced runs let it
 * read during the publishing. CPU and memory are read from the live process by its pid, so this
 * has to happen before finish() ends it.
 */
#include "ConsoleBench.h"

#include "ProcessUsage.h"
#include "Report.h"

#include <cstdio>
#include <vector>

namespace bench {
namespace {

// The position is the index used in each Series, so it must agree with kA, kB and kA0. The
// baseline stays last because contenders() leaves it out by returning 2.
const Console kKinds[] = {Console::Driver, Console::MosquittoSub, Console::BaselineDriver};

int contenders(const Setup& setup)
{
    return setup.hasBaseline() ? 3 : 2;
}

// Uses the largest unit that divides the size exactly: 2097152 is "2 MiB", 10240 is "10 KiB", and
// 1536 stays "1536 B".
std::string sizeText(long bytes)
{
    if (bytes % (1 << 20) == 0) {
        return std::to_string(bytes >> 20) + " MiB";
    }
    if (bytes % 1024 == 0) {
        return std::to_string(bytes >> 10) + " KiB";
    }
    return std::to_string(bytes) + " B";
}

std::string drainText(long messages, long size)
{
    return "TLS listener, user name and password, output to a pipe read by a counting "
           "process; " +
           std::to_string(messages) + " QoS 0 messages of " + sizeText(size) +
           ", drained from the broker's queue";
}

// One paced run: the contender reads while the publisher sends rate
// messages a second; CPU per message over the whole publishing.
double runPaced(const Setup& setup, Console kind, long rate, long messages)
{
    ConsoleContender contender(setup, kind, messages);
    contender.waitSubscribed();
    // Taken after the subscription is up, so that start-up and the TLS handshake are not charged
    // to the messages.
    const double cpuBefore = processCpuSeconds(contender.pid());
    publish(setup, "test_topic", messages, setup.size, "", rate);
    contender.waitLastLine(120);
    // Read once the last line is out and before finish(), whose key or signal handling would
    // otherwise be counted.
    const double cpu = processCpuSeconds(contender.pid()) - cpuBefore;
    contender.finish();
    return cpu / static_cast<double>(messages);
}

}  // namespace

// Measures one drain. The order is fixed: subscribe, stop, fill the queue, take the starting
// values, resume, wait for the last line, take the end values, finish. Counters are compared as
// differences, so work done before the resume does not count.
DrainRun runDrain(const Setup& setup, Console kind, long messages, long size,
                  const std::string& callgrindOut)
{
    ConsoleContender contender(setup, kind, messages, callgrindOut);
    contender.waitSubscribed();
    // Stopped before publishing, so the publisher's speed does not enter the time; the broker has
    // to hold all the messages meanwhile.
    contender.pause();
    publish(setup, "test_topic", messages, size);
    DrainRun run;
    // The peak is reset while the contender is stopped; otherwise a higher peak from start-up
    // could hide what the drain adds.
    const double residentBefore = resetPeakResidentMiB(contender.pid());
    const CpuSplit splitBefore = processCpuSplit(contender.pid());
    const double cpuBefore = processCpuSeconds(contender.pid());
    // The clock starts before the signal is sent, so waking up belongs to the measured time.
    const Clock::time_point start = Clock::now();
    contender.resume();
    // This is the reader's own time stamp, so a delay in noticing the line here does not lengthen
    // the result.
    const Clock::time_point last = contender.waitLastLine(600);
    run.cpuSeconds = processCpuSeconds(contender.pid()) - cpuBefore;
    const CpuSplit splitAfter = processCpuSplit(contender.pid());
    run.userSeconds = splitAfter.user - splitBefore.user;
    run.systemSeconds = splitAfter.system - splitBefore.system;
    run.peakAddedMiB = peakResidentMiB(contender.pid()) - residentBefore;
    run.seconds = std::chrono::duration<double>(last - start).count();
    // finish() also checks the line count, so a run that lost or added lines gives no figures.
    run.exitSeconds = contender.finish();
    return run;
}

void benchConsoleFlood(const Setup& setup)
{
    Series time, cpu, user, system, exitTime;
    // Read before the first round, so that the load the benchmark itself makes is not in it.
    const std::string loadBefore = loadAverage();
    const auto messages = static_cast<double>(setup.messages);
    for (long round = 0; round < setup.rounds; ++round) {
        progress("console flood", round, setup.rounds);
        // The index i picks both the contender and the series its figures go to, so a changed
        // order between rounds mixes nothing up.
        for (const int i : roundOrder(contenders(setup), round)) {
            const DrainRun run = runDrain(setup, kKinds[i], setup.messages, setup.size);
            time.add(i, run.seconds);
            cpu.add(i, run.cpuSeconds / messages);
            user.add(i, run.userSeconds / messages);
            system.add(i, run.systemSeconds / messages);
            exitTime.add(i, run.exitSeconds);
        }
    }
    const bool baseline = setup.hasBaseline();
    printSectionHead(
        "2. Console flood: the driver's subscribe run (A) against mosquitto_sub -v (B)",
        drainText(setup.messages, setup.size), setup.rounds, loadBefore, baseline);
    printRow("seconds to the last line", "s", time, 1, baseline);
    // The series hold seconds per message and 1e6 scales them to microseconds: 0.5 s of CPU for
    // 100,000 messages is 5 us.
    printRow("CPU per message (drain)", "us", cpu, 1e6, baseline);
    printRow("of it user time (clock ticks)", "us", user, 1e6, baseline);
    printRow("of it system time (clock ticks)", "us", system, 1e6, baseline);
    printRow("exit after the keys (A) / SIGINT (B)", "s", exitTime, 1, baseline);
    std::printf("\n```\n");
    printRuns("A seconds", time.runs[kA], 1, "runs");
    printRuns("B seconds", time.runs[kB], 1, "runs");
    if (baseline) {
        printRuns("A0 seconds", time.runs[kA0], 1, "runs");
    }
    std::printf("```\n");
}

void benchConsoleLarge(const Setup& setup)
{
    Series time, cpu;
    const std::string loadBefore = loadAverage();
    for (long round = 0; round < setup.rounds; ++round) {
        progress("console large", round, setup.rounds);
        for (const int i : roundOrder(contenders(setup), round)) {
            // The same drain as in the flood, with the count and size for large messages; the CPU
            // time below must be divided by this count, not by setup.messages.
            const DrainRun run = runDrain(setup, kKinds[i], setup.largeMessages, setup.largeSize);
            time.add(i, run.seconds);
            cpu.add(i, run.cpuSeconds / static_cast<double>(setup.largeMessages));
        }
    }
    const bool baseline = setup.hasBaseline();
    printSectionHead("4. Large messages: driver (A) against mosquitto_sub -v (B)",
                     drainText(setup.largeMessages, setup.largeSize), setup.rounds, loadBefore,
                     baseline);
    printRow("seconds to the last line", "s", time, 1, baseline);
    printRow("CPU per message (drain)", "us", cpu, 1e6, baseline);
}

void benchConsoleMemory(const Setup& setup)
{
    Series added;
    const std::string loadBefore = loadAverage();
    for (long round = 0; round < setup.rounds; ++round) {
        progress("console memory", round, setup.rounds);
        for (const int i : roundOrder(contenders(setup), round)) {
            // With a single message in the queue, the added peak is that of handling one payload,
            // not of a backlog.
            added.add(i, runDrain(setup, kKinds[i], 1, setup.memorySize).peakAddedMiB);
        }
    }
    const bool baseline = setup.hasBaseline();
    printSectionHead("5. One very large message: driver (A) against mosquitto_sub -v (B)",
                     drainText(1, setup.memorySize), setup.rounds, loadBefore, baseline);
    const double payloadMiB = static_cast<double>(setup.memorySize) / (1 << 20);
    printRow("peak resident memory added", "MiB", added, 1, baseline);
    Series times;
    // Going over all three indexes is fine without a baseline, as the third series is then empty.
    // Each run is divided on its own: 300 MiB added for a 100 MiB payload gives 3.
    for (int i = 0; i < 3; ++i) {
        for (const double value : added.runs[i]) {
            times.add(i, value / payloadMiB);
        }
    }
    printRow("the same, in payload sizes", "", times, 1, baseline);
}

void benchConsolePaced(const Setup& setup)
{
    const long rates[] = {1000, 10000, 40000};
    // One series for each rate, with the same index as rates.
    Series cpu[3];
    const std::string loadBefore = loadAverage();
    for (long round = 0; round < setup.rounds; ++round) {
        progress("console paced", round, setup.rounds);
        for (int r = 0; r < 3; ++r) {
            // 10,000 a second for 500 ms makes 5000 messages, so each rate publishes for about the
            // same time. At least one is sent, because runPaced divides by the count.
            const long messages = std::max(1L, rates[r] * setup.pacedMilliseconds / 1000);
            for (const int i : roundOrder(contenders(setup), round)) {
                cpu[r].add(i, runPaced(setup, kKinds[i], rates[r], messages));
            }
        }
    }
    const bool baseline = setup.hasBaseline();
    printSectionHead("6. Paced rates: driver (A) against mosquitto_sub -v (B)",
                     "TLS listener, output to a pipe read by a counting process; QoS 0 messages "
                     "of " + sizeText(setup.size) + " for " +
                         std::to_string(setup.pacedMilliseconds) + " ms at each rate, read as "
                         "they come; CPU over the whole publishing",
                     setup.rounds, loadBefore, baseline);
    for (int r = 0; r < 3; ++r) {
        printRow("CPU per message at " + std::to_string(rates[r]) + " msg/s", "us", cpu[r], 1e6,
                 baseline);
    }
}

}  // namespace bench
