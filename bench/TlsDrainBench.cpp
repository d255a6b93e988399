/*
 * Runs TLS receivers against the same loads and prints how each compares with the one at index 0,
 * which the tables label raw. benchTlsDrain rotates their order per round and takes them through a
 * small drain, a large drain, a live flood and a latency case, the last on a second broker. The
 * run helpers build a fresh TlsContender, wait for its subscription before they publish, and call
 * finish before they return a result. Samples go into RoundSeries slots numbered by position in
 * kinds, and the tables, targets and chart read those slots after the last round.
 */
#include "TlsDrainBench.h"

#include "BenchBroker.h"
#include "ProcessUsage.h"
#include "RatioChart.h"
#include "Report.h"
#include "RoundSeries.h"
#include "TlsContender.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace bench {
namespace {

struct Run {
    double seconds = 0;
    // CPU seconds, not microseconds; the tables scale by 1e6 when they print.
    double cpuPerMessage = 0;
};

// How many messages the broker sends again to the session: a raw receiver
// with its id counts what comes before a marker published once it has
// subscribed again.
double countSentAgain(const Setup& setup, const std::string& id, const std::string& topic)
{
    // Handing over a file keeps the password out of the process's argument list.
    const std::string passwordFile = setup.file("tls-password");
    writePrivateFile(passwordFile, setup.password + "\n");
    testsupport::ProcessOptions options;
    // The id and topic are those of the receiver that has just ended: the broker keeps a
    // persistent session by client id, so another id would find nothing to be sent again. That
    // receiver must be gone by now, since a broker drops the older of two connections with one id.
    options.argv = {setup.program("kelmosquitto-bench-tls-subscriber"), "--client", "raw",
                    "--until-marker", "1", "--port", std::to_string(setup.tlsPort),
                    "--cafile", setup.file("ca.crt"), "--user", kUser, "--password-file",
                    passwordFile, "--id", id, "--topic", topic};
    testsupport::Process counter(options);
    using namespace std::chrono_literals;
    if (!counter.out().waitFor("^ready$", 30s)) {
        fail("the session did not come back: " + counter.err().text());
    }
    // The marker may go out only after "ready", or it could be counted from before the new
    // subscription. It uses QoS 1 like the drained flood.
    publish(setup, topic, 1, 0, "marker", 0, 1);
    const auto end = counter.out().waitFor("^end count=", 60s);
    // exitCode comes first in the condition, so the process is waited for even if the end line
    // never came. The use of *end below relies on fail not returning.
    if (counter.exitCode(60s) != 0 || !end) {
        fail("the count of what is sent again failed: " + counter.err().text());
    }
    // "end count=" is ten characters long, so the pointer starts at the digits: "end count=37"
    // gives 37.
    return static_cast<double>(std::strtol(counter.out().texts().at(*end).c_str() + 10,
                                           nullptr, 10));
}

// When the broker says it has read the DISCONNECT of client id, in its log
// from line from on; none if it ended the connection otherwise (a reset, an
// end of the stream without DISCONNECT) or not within timeout.
std::optional<Clock::time_point> brokerReadDisconnect(const Setup& setup, const std::string& id,
                                                      std::size_t from)
{
    using namespace std::chrono_literals;
    // Waits for whichever of the three endings comes first, so an unclean one is noticed at once
    // and does not use up the 10 s. Lines before from are passed over, which keeps an earlier
    // connection under the same id from matching.
    const auto line = setup.brokerLog->waitFor(
        "(Client " + id + " disconnected\\.|Socket error on client " + id +
            ",|Client " + id + " closed its connection)",
        10s, from);
    if (!line) {
        return std::nullopt;
    }
    const testsupport::Line entry = setup.brokerLog->lines().at(*line);
    // Of the three alternatives only the clean one contains " disconnected.", so this tells it
    // from the other two.
    if (entry.text.find(" disconnected.") == std::string::npos) {
        return std::nullopt;
    }
    // The time kept with the log line, not the present: the caller asks only after the receiver
    // has closed, so the line may be some time old.
    return entry.time;
}

// The three times count from one start, taken just before the resume, so they can be subtracted
// from each other; printSentAgain gets the length of the close that way.
struct DrainRun {
    double lastSeconds = 0;    // from the resume to the last message
    double closedSeconds = 0;  // from the resume to the end of the close
    // From the resume until the broker has read the DISCONNECT; none if it
    // did not (the connection ended otherwise).
    std::optional<double> brokerSeconds;
    double cpuPerMessage = 0;  // from the resume to the exit after the close
    double sentAgain = 0;
};

// Stopped while the flood goes into its session's queue at QoS 1, then
// resumed; at the last message it disconnects, as a program that drains a
// queue does. Timed to the last message and to the end of its close, and
// what its session is sent again afterwards.
DrainRun runDrained(const Setup& setup, TlsKind kind, long messages, long size)
{
    // No stamps, but endAtLast: waitClosed below depends on the receiver disconnecting by itself.
    TlsContender contender(setup, kind, messages, false, true);
    contender.waitReady();
    // Stopped only once the subscription stands, or the broker would have no session to queue for;
    // and before the publish, or part of the flood would be read ahead of the clock.
    contender.pause();
    publish(setup, contender.topic(), messages, size, "", 0, 1);
    // waitClosed reports CPU since the process began. This reading, taken while it is stopped, is
    // subtracted later so that start, TLS handshake and subscription do not count as drain.
    const double cpuBefore = processCpuSeconds(contender.pid());
    // The log position must be noted before the resume: a fast receiver could otherwise have its
    // DISCONNECT logged ahead of the search's first line.
    const std::size_t brokerLines = setup.brokerLog->lines().size();
    const Clock::time_point start = Clock::now();
    contender.resume();
    const Clock::time_point last = contender.waitLast(600);
    double cpu = 0;
    const Clock::time_point closed = contender.waitClosed(60, cpu);
    const std::optional<Clock::time_point> brokerEnd =
        brokerReadDisconnect(setup, contender.id(), brokerLines);
    // Has to precede countSentAgain, which connects with this client id. It also checks the number
    // received, so a run with lost messages does not become a sample.
    contender.finish();
    DrainRun run;
    run.lastSeconds = std::chrono::duration<double>(last - start).count();
    run.closedSeconds = std::chrono::duration<double>(closed - start).count();
    if (brokerEnd) {
        run.brokerSeconds = std::chrono::duration<double>(*brokerEnd - start).count();
    }
    // With 2.5 s in total, 0.5 s of it before the resume, and 100000 messages, this is 2.0 /
    // 100000 s, printed as 20.0 us.
    run.cpuPerMessage = (cpu - cpuBefore) / static_cast<double>(messages);
    run.sentAgain = countSentAgain(setup, contender.id(), contender.topic());
    return run;
}

// Reading while the publisher sends QoS 0 as fast as it can: from the
// publisher's start to the last message, and the CPU over that time.
Run runLive(const Setup& setup, TlsKind kind, long messages, long size)
{
    // Without endAtLast the receiver stays connected after the last message, so its CPU can still
    // be read from the running process. That reading must come before finish, which ends it.
    TlsContender contender(setup, kind, messages, false);
    contender.waitReady();
    const double cpuBefore = processCpuSeconds(contender.pid());
    const Clock::time_point start = Clock::now();
    publish(setup, contender.topic(), messages, size);
    // Returns when the last message arrived, not when this call was made, so time spent in publish
    // after that arrival does not lengthen the result.
    const Clock::time_point last = contender.waitLast(600);
    const double cpu = processCpuSeconds(contender.pid()) - cpuBefore;
    contender.finish();
    return {std::chrono::duration<double>(last - start).count(),
            cpu / static_cast<double>(messages)};
}

// Delays of one receiver in one run, split by kind of message; one entry per cycle in each vector.
struct Latency {
    std::vector<double> burstLast;  // per cycle, seconds from publish to arrival
    std::vector<double> lone;
};

Latency runLatency(const Setup& setup, TlsKind kind)
{
    const long cycles = setup.latencyCycles;
    // A cycle is a burst plus one lone message: 20 cycles with bursts of 50 make 20 * 51 = 1020
    // expected messages. Stamping is on because the delays come from the marked ones.
    TlsContender contender(setup, kind, cycles * (setup.latencyBurst + 1), true);
    contender.waitReady();
    runPublisher(setup,
                 {setup.program("kelmosquitto-bench-burst-publisher"), "--topic",
                  contender.topic(), "--cycles", std::to_string(cycles), "--burst-size",
                  std::to_string(setup.latencyBurst), "--pause-ms",
                  std::to_string(setup.latencyPauseMilliseconds), "--size",
                  std::to_string(setup.size), "--port", std::to_string(setup.plainPort)},
                 600, "the burst publisher");
    Latency latency;
    // Two marked messages per cycle, the last of the burst and the lone one, so 20 cycles give 40
    // arrivals out of the 1020 messages. The first letter of the head sorts them: "B3" is a
    // burst's, "S3" a lone one.
    for (const Arrival& arrival :
         contender.waitArrivals(static_cast<std::size_t>(2 * cycles), 30)) {
        (arrival.head[0] == 'B' ? latency.burstLast : latency.lone).push_back(arrival.seconds);
    }
    contender.finish();
    return latency;
}

std::string number(double value)
{
    char text[32];
    // Keeps about three significant digits whatever the size: 123.4 becomes "123", 12.34 "12.3",
    // 1.234 "1.23" and 0.01234 "0.0123".
    std::snprintf(text, sizeof text, value >= 100 ? "%.0f" : value >= 10 ? "%.1f" : "%.3g",
                  value);
    return text;
}

// scale turns the stored seconds into the printed unit. A median of 0.0123 s within 0.011 to
// 0.015, scaled by 1e3, gives "12.3 ms (11.0-15.0)".
std::string cell(const Spread& spread, double scale, const char* unit)
{
    return number(spread.median * scale) + " " + unit + " (" + number(spread.low * scale) + "-" +
           number(spread.high * scale) + ")";
}

std::string ratioCell(const Spread& spread)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.3f (%.3f-%.3f)", spread.median, spread.low, spread.high);
    return text;
}

// The series is borrowed, so it must outlive the printTable call. Values are stored unscaled;
// scale and unit matter for the text alone.
struct Column {
    std::string head;
    const RoundSeries* series;
    double scale;
    const char* unit;
};

// One row per contender: each measure's median with the range of the
// rounds, and the median of its rounds' ratios to raw, with their range.
void printTable(const std::vector<TlsKind>& kinds, const std::vector<Column>& columns)
{
    std::printf("| receiver |");
    for (const Column& column : columns) {
        std::printf(" %s | x raw |", column.head.c_str());
    }
    std::printf("\n|---|");
    // Two separator cells per measure, matching the value and ratio columns of the heading; a
    // different number would break the Markdown table.
    for (std::size_t i = 0; i < columns.size(); ++i) {
        std::printf("---|---|");
    }
    std::printf("\n");
    for (std::size_t c = 0; c < kinds.size(); ++c) {
        // The first column decides for the whole row, so the series of one table must be filled
        // for the same receivers. Without this test an unused slot would reach spread with no
        // values.
        if (columns[0].series->values(c).empty()) {
            continue;  // not run in this case
        }
        std::printf("| %s |", tlsName(kinds[c]));
        for (const Column& column : columns) {
            std::printf(" %s | %s |",
                        cell(column.series->spread(c), column.scale, column.unit).c_str(),
                        c == 0 ? "1" : ratioCell(column.series->ratioSpread(c, 0)).c_str());
        }
        std::printf("\n");
    }
}

// Per receiver, the messages its session was sent again and the time of its
// close (from the last message to the end of the close), each as the median
// of the rounds with their range.
void printSentAgain(const std::vector<TlsKind>& kinds, const RoundSeries& again,
                    const RoundSeries& last, const RoundSeries& closed,
                    const std::vector<int>& unread)
{
    bool bAllRead = true;
    for (std::size_t c = 0; c < kinds.size(); ++c) {
        // A receiver that was not drained keeps a count of 0 and so does not stop the sentence
        // below about clean ends.
        if (unread[c] > 0) {
            bAllRead = false;
            std::printf("\n%s: in %d rounds the broker did not read the DISCONNECT (the "
                        "connection ended otherwise); its own close is counted there.\n",
                        tlsName(kinds[c]), unread[c]);
        }
    }
    if (bAllRead) {
        std::printf("\nThe broker read every receiver's DISCONNECT in every round.\n");
    }
    std::printf("\nSent again to the session afterwards, messages; and the close, from the "
                "last message to its end, ms (medians of the rounds, min-max):");
    for (std::size_t c = 0; c < kinds.size(); ++c) {
        if (again.values(c).empty()) {
            continue;
        }
        // The close is worked out round by round before the median is taken, since a median of
        // differences is not the difference of medians. Last messages at 1, 2, 3 s and closes at
        // 1.5, 2.1, 3.2 s give 0.5, 0.1, 0.2 and a median of 0.2 s, where the medians alone would
        // give 0.1. Entry r of both series must come from the same run.
        std::vector<double> close;
        for (std::size_t r = 0; r < closed.values(c).size(); ++r) {
            close.push_back(closed.values(c)[r] - last.values(c)[r]);
        }
        const Spread sent = again.spread(c);
        std::printf("%s %s %.0f (%.0f-%.0f), %s", c == 0 ? "" : ";", tlsKey(kinds[c]),
                    sent.median, sent.low, sent.high, cell(spreadOf(close), 1e3, "ms").c_str());
    }
    std::printf(".\n");
}

std::string sizeText(long bytes)
{
    // 16384 becomes "16 KiB"; 1500 is no whole multiple and stays "1500 B".
    return bytes % 1024 == 0 ? std::to_string(bytes / 1024) + " KiB" : std::to_string(bytes) + " B";
}

}  // namespace

// Within a round one case is finished for all its receivers before the next case begins, so the
// results compared with each other are taken close together in time.
void benchTlsDrain(const Setup& setup)
{
    // This order fixes the slot numbers, the table rows and the baseline: slot 0 is what the
    // others are divided by, so raw has to be first in setup.tlsContenders.
    std::vector<TlsKind> kinds;
    for (const int kind : setup.tlsContenders) {
        kinds.push_back(static_cast<TlsKind>(kind));
    }
    const std::size_t n = kinds.size();
    RoundSeries smallLast(n), smallTime(n), smallBroker(n), smallCpu(n), smallAgain(n);
    RoundSeries largeLast(n), largeTime(n), largeBroker(n), largeCpu(n), largeAgain(n);
    // Rounds in which the broker did not read a receiver's DISCONNECT.
    std::vector<int> smallUnread(n, 0), largeUnread(n, 0);
    RoundSeries liveTime(n), liveCpu(n);
    RoundSeries burstMedian(n), loneMedian(n);
    // The largest delay over the cycles of all rounds; the series above keep just one median per
    // round and would hide a single stall.
    std::vector<double> burstWorst(n, 0), loneWorst(n, 0);
    // The latency case has a broker of its own that sends each message at
    // once: with Nagle's algorithm on, as mosquitto has it by default, the
    // last message of a burst waits up to 40 ms for the previous segment's
    // acknowledgement, whatever the receiver does.
    Setup latencySetup = setup;
    // Both ports move by two so that the two brokers can listen at once. With neighbours such as
    // 20000 and 20001 the new ones are 20002 and 20003; a shift of one would hit the other
    // broker's TLS port.
    latencySetup.plainPort = setup.plainPort + 2;
    latencySetup.tlsPort = setup.tlsPort + 2;
    // Held until the function returns, because the latency case of every round connects to it.
    const std::unique_ptr<testsupport::Process> latencyBroker =
        startBroker(latencySetup, "set_tcp_nodelay true\n");
    const std::string loadBefore = loadAverage();
    for (long round = 0; round < setup.rounds; ++round) {
        progress("tls drain", round, setup.rounds);
        // Each round starts with the next receiver, so that going first favours none.
        std::vector<std::size_t> order;
        for (std::size_t i = 0; i < n; ++i) {
            // With three receivers, round 0 runs 0, 1, 2, round 1 runs 1, 2, 0 and round 2 runs 2,
            // 0, 1. The numbers remain slots in kinds, so the rotation does not mix up the
            // samples.
            order.push_back((i + static_cast<std::size_t>(round)) % n);
        }
        for (const std::size_t c : order) {
            // Its drain series stay empty, which is what printTable and printSentAgain go by to
            // leave it out.
            if (kinds[c] == TlsKind::RawReadAhead) {
                continue;
            }
            const DrainRun run = runDrained(setup, kinds[c], setup.messages, setup.size);
            smallLast.add(c, run.lastSeconds);
            smallTime.add(c, run.closedSeconds);
            // Without a DISCONNECT in the log the receiver's own close time is entered, so that
            // the series still gets one value per round and its ratios pair with the baseline's of
            // the same round. The unread count makes such rounds visible in the report.
            smallBroker.add(c, run.brokerSeconds.value_or(run.closedSeconds));
            smallUnread[c] += run.brokerSeconds ? 0 : 1;
            smallCpu.add(c, run.cpuPerMessage);
            smallAgain.add(c, run.sentAgain);
        }
        for (const std::size_t c : order) {
            if (kinds[c] == TlsKind::RawReadAhead) {
                continue;
            }
            const DrainRun run =
                runDrained(setup, kinds[c], setup.largeMessages, setup.largeSize);
            largeLast.add(c, run.lastSeconds);
            largeTime.add(c, run.closedSeconds);
            largeBroker.add(c, run.brokerSeconds.value_or(run.closedSeconds));
            largeUnread[c] += run.brokerSeconds ? 0 : 1;
            largeCpu.add(c, run.cpuPerMessage);
            largeAgain.add(c, run.sentAgain);
        }
        for (const std::size_t c : order) {
            if (kinds[c] == TlsKind::RawReadAhead) {
                continue;
            }
            const Run run = runLive(setup, kinds[c], setup.messages, setup.size);
            liveTime.add(c, run.seconds);
            liveCpu.add(c, run.cpuPerMessage);
        }
        for (const std::size_t c : order) {
            // No receiver is skipped here, and latencySetup directs both the receiver and the
            // burst publisher to the second broker.
            const Latency latency = runLatency(latencySetup, kinds[c]);
            // One median per round goes in, so the printed range shows how rounds differ, not how
            // cycles do.
            burstMedian.add(c, median(latency.burstLast));
            loneMedian.add(c, median(latency.lone));
            for (const double value : latency.burstLast) {
                burstWorst[c] = std::max(burstWorst[c], value);
            }
            for (const double value : latency.lone) {
                loneWorst[c] = std::max(loneWorst[c], value);
            }
        }
    }

    // The second loadAverage is called while the arguments are evaluated, after the last round,
    // and so gives the load at the end.
    std::printf("\n### 7. TLS drain: receivers against raw libmosquitto's loop\n\n"
                "TLS listener, user name and password, persistent session (fixed client id, "
                "clean session off) subscribed at QoS 1; %ld rounds, each starting with the "
                "next receiver; load average %s before, %s after. Each cell: the median of "
                "the rounds (their min-max); x raw: the median of each round's ratio to raw "
                "(min-max).\n",
                setup.rounds, loadBefore.c_str(), loadAverage().c_str());
    std::printf("\nDrained: each receiver disconnects at the last message and is timed to "
                "the end of its close: until its disconnect has returned (KelMosquitto: once "
                "the broker has read everything and closed; raw libmosquitto: once it has "
                "closed its socket; Paho: once its disconnect is done), for mosquitto_sub "
                "(-C) until its process has ended; CPU up to its exit. The broker's log "
                "tells when it has read the DISCONNECT, after everything sent before it: the "
                "clean end, the same for every receiver. Then its session connects again "
                "and counts what the broker sends again.\n");
    std::printf("\n#### Drained: %ld x %s at QoS 1 queued while the receiver is stopped\n\n",
                setup.messages, sizeText(setup.size).c_str());
    printTable(kinds, {{"seconds to the last message", &smallLast, 1, "s"},
                       {"seconds to the end of its close", &smallTime, 1, "s"},
                       {"seconds until the broker has read the DISCONNECT", &smallBroker, 1, "s"},
                       {"CPU per message (drain and close)", &smallCpu, 1e6, "us"}});
    // Takes the receiver's own close time, not the broker's, so that the close it prints is the
    // receiver's view of it.
    printSentAgain(kinds, smallAgain, smallLast, smallTime, smallUnread);
    std::printf("\n#### Drained: %ld x %s at QoS 1\n\n", setup.largeMessages,
                sizeText(setup.largeSize).c_str());
    printTable(kinds, {{"seconds to the last message", &largeLast, 1, "s"},
                       {"seconds to the end of its close", &largeTime, 1, "s"},
                       {"seconds until the broker has read the DISCONNECT", &largeBroker, 1, "s"},
                       {"CPU per message (drain and close)", &largeCpu, 1e6, "us"}});
    printSentAgain(kinds, largeAgain, largeLast, largeTime, largeUnread);
    std::printf("\n#### Live: %ld x %s at QoS 0, read while the publisher sends as fast as it "
                "can\n\n",
                setup.messages, sizeText(setup.size).c_str());
    printTable(kinds, {{"CPU per message", &liveCpu, 1e6, "us"},
                       {"seconds from the publisher's start to the last message", &liveTime, 1,
                        "s"}});
    std::printf("\n#### Latency: %ld cycles of a burst of %ld, %ld ms quiet, one message, %ld "
                "ms quiet (QoS 0; a broker with set_tcp_nodelay)\n\n",
                setup.latencyCycles, setup.latencyBurst, setup.latencyPauseMilliseconds,
                setup.latencyPauseMilliseconds);
    printTable(kinds, {{"last of a burst: publish to arrival, median of the cycles",
                        &burstMedian, 1e3, "ms"},
                       {"lone message: publish to arrival", &loneMedian, 1e3, "ms"}});
    std::printf("\nWorst delay of any cycle, last of a burst / lone message (ms):");
    for (std::size_t c = 0; c < n; ++c) {
        std::printf("%s %s %s / %s", c == 0 ? "" : ";", tlsKey(kinds[c]),
                    number(burstWorst[c] * 1e3).c_str(), number(loneWorst[c] * 1e3).c_str());
    }
    std::printf(".\n");

    // The receivers are chosen in the setup, so the draining one may be absent; the target table
    // is then left out.
    const auto draining = std::find(kinds.begin(), kinds.end(), TlsKind::WrapperDraining);
    if (draining != kinds.end()) {
        const std::size_t d = static_cast<std::size_t>(draining - kinds.begin());
        // limit is the highest median ratio to slot 0 that still meets the target.
        struct Target {
            std::string what;
            const RoundSeries* series;
            double limit;
        };
        // limit 0: no target on this figure.
        const Target targets[] = {
            {"drained " + sizeText(setup.size) + ": seconds until the broker has read the "
             "DISCONNECT", &smallBroker, 0.75},
            {"drained " + sizeText(setup.size) + ": CPU per message", &smallCpu, 0.75},
            {"live QoS 0: CPU per message", &liveCpu, 0.5},
            {"drained " + sizeText(setup.largeSize) + ": seconds until the broker has read the "
             "DISCONNECT", &largeBroker, 1.0},
            {"drained " + sizeText(setup.largeSize) + ": CPU per message", &largeCpu, 1.0},
            {"last of a burst: median delay of the whole path", &burstMedian, 0},
        };
        std::printf("\n#### Targets: KelMosquitto with DrainingLoop against raw\n\n"
                    "| measure | x raw, median (min-max) | target | met |\n|---|---|---|---|\n");
        for (const Target& target : targets) {
            const Spread ratio = target.series->ratioSpread(d, 0);
            if (target.limit == 0) {
                std::printf("| %s | %s | none here: the target is on the receiver's own share "
                            "(docs/benchmarks.md) | - |\n",
                            target.what.c_str(), ratioCell(ratio).c_str());
                continue;
            }
            // The median alone decides: 0.748 with a range up to 0.810 meets 0.75. The comparison
            // uses the unrounded value, so 0.7504 is printed as 0.750 and still reads "no".
            std::printf("| %s | %s | <= %.2f | %s |\n", target.what.c_str(),
                        ratioCell(ratio).c_str(), target.limit,
                        ratio.median <= target.limit ? "yes" : "no");
        }
    }

    if (!setup.chartPath.empty()) {
        // The read-ahead receiver has latency figures alone, far off any scale.
        std::vector<std::string> names;
        // Maps a bar's place in the chart to its slot in the series. It is filled together with
        // names and must stay parallel to it: if the read-ahead receiver is the second of three,
        // drawn is 0, 2.
        std::vector<std::size_t> drawn;
        for (std::size_t c = 0; c < n; ++c) {
            if (kinds[c] != TlsKind::RawReadAhead) {
                names.push_back(tlsName(kinds[c]));
                drawn.push_back(c);
            }
        }
        std::vector<ChartGroup> groups;
        const std::pair<std::string, const RoundSeries*> measures[] = {
            {sizeText(setup.size) + " drained, to the close: time", &smallBroker},
            {sizeText(setup.size) + " drained: CPU", &smallCpu},
            {sizeText(setup.largeSize) + " drained, to the close: time", &largeBroker},
            {sizeText(setup.largeSize) + " drained: CPU", &largeCpu},
            {"live QoS 0: CPU", &liveCpu},
            {"last of a burst: delay", &burstMedian}};
        for (const auto& [label, series] : measures) {
            ChartGroup group{label, {}};
            // Bars carry no name of their own; they match names by position, so each group needs
            // this same order.
            for (const std::size_t c : drawn) {
                group.bars.push_back(series->ratioSpread(c, 0));
            }
            groups.push_back(group);
        }
        writeRatioChart(setup.chartPath,
                        "TLS receivers against raw libmosquitto's loop (median of " +
                            std::to_string(setup.rounds) + " rounds, whiskers min-max)",
                        names, groups);
        std::printf("\nChart: %s\n", setup.chartPath.c_str());
    }
}

}  // namespace bench
