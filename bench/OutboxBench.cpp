/*
 * Runs the outbox publisher program, and the Paho one when built in, as child processes and
 * compares their publishing rates. Each child prints a result line on standard error, which is cut
 * out and read field by field. The rates go into one two-sided series per pair, round by round,
 * and the table shows medians of the per-round ratios. A second part fills a store file and then
 * resends from that same file, so the two steps depend on their order within a round.
 */
#include "OutboxBench.h"

#include "Process.h"
#include "Report.h"
#include "RoundSeries.h"

#include <kelmosquitto/QueueLimit.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {
namespace {

using namespace std::chrono_literals;

// Runs one program to its end on the publisher's CPU and returns what follows "result " in its
// standard error. A non-zero exit or a missing result goes to fail with the program's own output
// as the explanation.
std::string runProgram(const Setup& setup, std::vector<std::string> argv)
{
    testsupport::ProcessOptions options;
    options.argv = std::move(argv);
    options.input = testsupport::StandardInput::DevNull;
    options.cpu = setup.publisherCpu;
    testsupport::Process program(options);
    if (program.exitCode(300s) != 0) {
        fail(options.argv.at(0) + " failed: " + program.err().text());
    }
    const std::string text = program.err().text();
    const std::size_t field = text.find("result ");
    if (field == std::string::npos) {
        fail(options.argv.at(0) + " reported nothing: " + text);
    }
    // 7 is the length of "result ", blank included, so the returned text starts at the first
    // name=value field.
    return text.substr(field + 7);
}

double field(const std::string& result, const std::string& name)
{
    // The first "name=" in the text counts, and strtod stops at the first character that is not
    // part of a number: "seconds=2.5 x=1" gives 2.5 for seconds.
    return std::strtod(result.c_str() + result.find(name + "=") + name.size() + 1, nullptr);
}

// Messages per second of one flood: store none, process or power, or "paho".
double rate(const Setup& setup, const std::string& store, long threads, long messages)
{
    std::vector<std::string> argv;
    if (store == "paho") {
        argv = {setup.program("kelmosquitto-bench-paho-publisher"), "--persist",
                setup.file("paho-persistence")};
    } else {
        argv = {setup.program("kelmosquitto-bench-outbox-publisher"), "--store", store, "--file",
                setup.file("outbox.db")};
    }
    // These options are common to both publishers. The message count has to be the total over the
    // threads, because the rate below divides it by one elapsed time: 100,000 messages in 2.5
    // seconds are 40,000 per second.
    argv.insert(argv.end(), {"--messages", std::to_string(messages), "--size",
                             std::to_string(setup.size), "--threads", std::to_string(threads),
                             "--port", std::to_string(setup.plainPort)});
    return static_cast<double>(messages) / field(runProgram(setup, argv), "seconds");
}

// | what | A | B | A/B median (lowest to highest of the rounds) |
void printPair(const std::string& what, const RoundSeries& series)
{
    const Spread a = series.spread(0);
    const Spread b = series.spread(1);
    // The ratio is taken within each round before the median, so it can differ from the ratio of
    // the two medians printed beside it. A of 10, 20, 60 against B of 20, 10, 30 gives ratios 0.5,
    // 2, 2 and a median of 2, though both medians are 20.
    const Spread ratio = series.ratioSpread(0, 1);
    std::printf("| %s | %.0f msg/s | %.0f msg/s | **%.3f** (%.3f to %.3f) |\n", what.c_str(),
                a.median, b.median, ratio.median, ratio.low, ratio.high);
}

// One table row: a and b are the store names handed to rate() for the two sides, with the same
// threads and messages for both so that the ratio compares like with like.
struct Pair {
    std::string what;
    std::string a;
    std::string b;
    long threads;
    long messages;
};

}  // namespace

void benchOutbox(const Setup& setup)
{
    // One fsync per commit: a tenth of the messages keeps the power-cut mode's
    // single thread within seconds.
    const long powerMessages = setup.messages / 10 > 0 ? setup.messages / 10 : 1;
    std::vector<Pair> pairs = {
        {"ProcessDeath, 1 thread", "process", "none", 1, setup.messages},
        {"ProcessDeath, 4 threads", "process", "none", 4, setup.messages},
        {"PowerCut, 1 thread, " + std::to_string(powerMessages) + " messages", "power", "none", 1,
         powerMessages},
        {"PowerCut, 4 threads, " + std::to_string(powerMessages) + " messages", "power", "none", 4,
         powerMessages},
    };
    // Added before the series are created, since series[p] belongs to pairs[p] and the two vectors
    // must have the same length.
    if (KELMOSQUITTO_BENCH_HAVE_PAHO) {
        pairs.push_back({"ProcessDeath against Paho, 1 thread", "process", "paho", 1, setup.messages});
        pairs.push_back({"ProcessDeath against Paho, 4 threads", "process", "paho", 4, setup.messages});
    }
    std::vector<RoundSeries> series(pairs.size(), RoundSeries(2));
    const std::string loadBefore = loadAverage();
    for (long round = 0; round < setup.rounds; ++round) {
        progress("outbox", round, setup.rounds);
        // Each round passes through the whole list of pairs, so a slow change in the machine's
        // load spreads over the rows instead of falling on one of them.
        for (std::size_t p = 0; p < pairs.size(); ++p) {
            for (const int i : roundOrder(2, round)) {
                // Filed under the side, not under the order of running: A stays in slot 0 in the
                // rounds where B goes first.
                series[p].add(static_cast<std::size_t>(i),
                              rate(setup, i == kA ? pairs[p].a : pairs[p].b, pairs[p].threads,
                                   pairs[p].messages));
            }
        }
    }
    std::printf("\n### 11. QoS 1 publishing through an Outbox (A) against publishWithOutcome "
                "without a store, or Paho C++ 1.2 with its file persistence (B)\n\n"
                "Plain listener, the library's loop thread, %ld messages of %ld bytes (unless "
                "said), 1,000 in flight, a callback per message and a wait on every 1000th; "
                "%ld rounds (A B, then B A), load average %s before, %s after.\n\n"
                "| measure | A | B | A/B, median (range) |\n|---|---|---|---|\n",
                setup.messages, setup.size, setup.rounds, loadBefore.c_str(),
                loadAverage().c_str());
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        printPair(pairs[p].what, series[p]);
    }
    if (!KELMOSQUITTO_BENCH_HAVE_PAHO) {
        std::printf("\n- Paho C++ is not in this build: its rows are left out\n");
    }
    // The most a store holds: the queue limit's messages.
    const long held = static_cast<long>(QueueLimit::kMostMessages) < setup.messages
                          ? static_cast<long>(QueueLimit::kMostMessages)
                          : setup.messages;
    // A file apart from the floods' outbox.db, so that what those runs stored does not count here.
    const std::string file = setup.file("outbox-full.db");
    const std::string program = setup.program("kelmosquitto-bench-outbox-publisher");
    std::vector<double> heldBytes;
    std::vector<double> closedBytes;
    std::vector<double> resendSeconds;
    for (long round = 0; round < setup.rounds; ++round) {
        // The fill gets no port, and it leaves behind the file that the resend below opens. Its
        // message count is the one the resend is checked against.
        const std::string filled =
            runProgram(setup, {program, "--mode", "fill", "--file", file, "--messages",
                               std::to_string(held), "--size", std::to_string(setup.size)});
        // Both sizes are printed further down without a division, so the program has to report
        // them per message.
        heldBytes.push_back(field(filled, "held"));
        closedBytes.push_back(field(filled, "closed"));
        const std::string resent =
            runProgram(setup, {program, "--mode", "resend", "--file", file, "--port",
                               std::to_string(setup.plainPort)});
        // A resend of fewer or more messages than were filled would make the time meaningless.
        // Comparing doubles for equality works because whole numbers of this size are exact in
        // them.
        if (field(resent, "messages") != static_cast<double>(held)) {
            fail("the resend found " + std::to_string(field(resent, "messages")) + " messages");
        }
        resendSeconds.push_back(field(resent, "seconds"));
    }
    const Spread heldSpread = spreadOf(heldBytes);
    const Spread closedSpread = spreadOf(closedBytes);
    const Spread resendSpread = spreadOf(resendSeconds);
    // The times are kept in seconds and scaled to milliseconds here. With 10,000 messages held and
    // a median of 0.5 seconds, the line shows 500 ms and 20,000 msg/s.
    std::printf("\n11b. The file per message held (%ld of %ld bytes): %.0f bytes on disk while "
                "held (file and log), %.0f after close; resending them after a restart (open "
                "to the last PUBACK): %.0f ms (%.0f to %.0f), %.0f msg/s\n",
                held, setup.size, heldSpread.median, closedSpread.median,
                resendSpread.median * 1e3, resendSpread.low * 1e3, resendSpread.high * 1e3,
                static_cast<double>(held) / resendSpread.median);
}

}  // namespace bench
