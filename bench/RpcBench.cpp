/*
 * Times request and answer round trips of several contender programs against two brokers, one with
 * default settings and one with set_tcp_nodelay, then measures what TCP_NODELAY costs a publishing
 * flood. Each run is a child process whose figures are parsed from its standard error and filed by
 * contender index and round. The tables print medians, with ratios taken within each round. The
 * position in the contender list carries meaning: this library is first and the floor is last, and
 * the ratio columns rely on that.
 */
#include "RpcBench.h"

#include "BenchBroker.h"
#include "Process.h"
#include "Report.h"
#include "RoundSeries.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace bench {
namespace {

using namespace std::chrono_literals;

// The name heads a table column, and the program is the file name that setup.program() turns into
// the command to run.
struct Contender {
    const char* name;
    const char* program;
};

// What one run reports. Both percentiles are in microseconds and become milliseconds when a row is
// printed.
struct RoundTrips {
    double rate = 0;
    double p50 = 0;  // microseconds
    double p99 = 0;
};

double field(const std::string& result, const std::string& name)
{
    return std::strtod(result.c_str() + result.find(name + "=") + name.size() + 1, nullptr);
}

// Runs one contender against the broker on the given port, with at most inFlight requests
// outstanding, and turns its result line into numbers. A bad exit, a missing result or a lost
// request goes to fail.
RoundTrips run(const Setup& setup, const Contender& contender, int port, long requests, long inFlight)
{
    testsupport::ProcessOptions options;
    options.argv = {setup.program(contender.program), "--port", std::to_string(port), "--requests",
                    std::to_string(requests), "--inflight", std::to_string(inFlight)};
    options.input = testsupport::StandardInput::DevNull;
    options.cpu = setup.contenderCpu;
    testsupport::Process process(options);
    if (process.exitCode(300s) != 0) {
        fail(std::string(contender.program) + " failed: " + process.err().text());
    }
    const std::string text = process.err().text();
    const std::size_t at = text.find("result ");
    if (at == std::string::npos) {
        fail(std::string(contender.program) + " reported nothing: " + text);
    }
    // Cutting off what was printed earlier keeps field() from matching a name in some other
    // message. The word "result" itself may stay, as fields are found by name.
    const std::string result = text.substr(at);
    // RpcLoad computes its percentiles from answered requests alone, so a run with losses would
    // hide its worst cases.
    if (field(result, "lost") != 0) {
        fail(std::string(contender.program) + " lost requests: " + result);
    }
    return {field(result, "rate"), field(result, "p50"), field(result, "p99")};
}

// Prints one median per contender, each after its separator; the caller closes the row. The format
// must take exactly one double.
void printCells(const RoundSeries& series, std::size_t contenders, double scale, const char* format)
{
    for (std::size_t i = 0; i < contenders; ++i) {
        std::printf(" | ");
        std::printf(format, series.spread(i).median * scale);
    }
}

// The flood of setup.messages small messages at qos with TCP_NODELAY
// off and on (kB, kA): messages per second and TCP segments sent.
void floodWithNoDelay(const Setup& setup, int qos)
{
    // Slot kA holds the runs with the option on and kB those with it off, while the table prints
    // off before on.
    RoundSeries rate(2), segments(2);
    for (long round = 0; round < setup.rpcRounds; ++round) {
        // The order flips from round to round, but values are added by contender, so the two
        // entries of a round still pair up.
        for (const int i : roundOrder(2, round)) {
            testsupport::ProcessOptions options;
            options.argv = {setup.program("kelmosquitto-bench-nodelay-flood"), "--port",
                            std::to_string(setup.plainPort), "--messages", std::to_string(setup.messages),
                            "--size", std::to_string(setup.size), "--qos", std::to_string(qos),
                            "--nodelay", i == kA ? "1" : "0"};
            options.input = testsupport::StandardInput::DevNull;
            options.cpu = setup.publisherCpu;
            testsupport::Process process(options);
            if (process.exitCode(300s) != 0) {
                fail("kelmosquitto-bench-nodelay-flood failed: " + process.err().text());
            }
            const std::string text = process.err().text();
            rate.add(static_cast<std::size_t>(i), field(text, "rate"));
            segments.add(static_cast<std::size_t>(i), field(text, "segments"));
        }
    }
    // Both ratios are on over off: 3,000 segments with the option against 1,000 without would
    // print 3.00.
    std::printf("| QoS %d | %.0f | %.0f | %.2f | %.0f | %.0f | %.2f |\n", qos, rate.spread(kB).median,
                rate.spread(kA).median, rate.ratioSpread(kA, kB).median, segments.spread(kB).median,
                segments.spread(kA).median, segments.ratioSpread(kA, kB).median);
}

}  // namespace

void benchRpc(const Setup& setup)
{
    std::vector<Contender> contenders = {{"this library", "kelmosquitto-bench-rpc"},
                                         {"raw libmosquitto (floor)", "kelmosquitto-bench-rpc-raw"}};
    if (KELMOSQUITTO_BENCH_HAVE_PAHO) {
        // Inserted in second place, which keeps the floor last and puts Paho at index 1, where the
        // ratio column for it looks.
        contenders.insert(contenders.begin() + 1, {"Paho C++ by hand", "kelmosquitto-bench-rpc-paho"});
    }
    const std::size_t n = contenders.size();
    // A copy with both ports moved by 10, so the two brokers can listen side by side: a plain port
    // of 2000 becomes 2010.
    Setup fast = setup;  // the second broker, with set_tcp_nodelay
    fast.plainPort = setup.plainPort + 10;
    fast.tlsPort = setup.tlsPort + 10;
    // Held until the function returns, because the second pass of the loop below connects to it.
    const std::unique_ptr<testsupport::Process> fastBroker = startBroker(fast, "set_tcp_nodelay true\n");
    const std::string loadBefore = loadAverage();

    for (const bool bNoDelay : {false, true}) {
        const int port = bNoDelay ? fast.plainPort : setup.plainPort;
        // Without set_tcp_nodelay a round trip takes tens of ms: fewer of them.
        const long serial = bNoDelay ? setup.rpcSerial : std::max(10L, setup.rpcSerial / 10);
        RoundSeries serialP50(n), serialP99(n), floodRate(n), floodP50(n), floodP99(n);
        for (long round = 0; round < setup.rpcRounds; ++round) {
            progress(bNoDelay ? "rpc, broker nodelay" : "rpc, broker default", round, setup.rpcRounds);
            std::vector<std::size_t> order;
            for (std::size_t i = 0; i < n; ++i) {
                order.push_back(i);
            }
            // With three contenders the rounds run 0 1 2, then 2 1 0, so the first and the last
            // trade places and the middle one stays.
            if (round % 2 != 0) {
                std::reverse(order.begin(), order.end());
            }
            for (const std::size_t i : order) {
                // The rate of this run is not kept: with a single request outstanding it says
                // little beyond the latency.
                const RoundTrips one = run(setup, contenders[i], port, serial, 1);
                serialP50.add(i, one.p50);
                serialP99.add(i, one.p99);
                const RoundTrips many = run(setup, contenders[i], port, setup.rpcFlood, 1000);
                floodRate.add(i, many.rate);
                floodP50.add(i, many.p50);
                floodP99.add(i, many.p99);
            }
        }
        std::printf("\n### 10%s. Request and answer round trips, broker set_tcp_nodelay %s\n\n",
                    bNoDelay ? "b" : "a", bNoDelay ? "true" : "false (mosquitto's default)");
        std::printf("MQTT 5, QoS 1, 64-byte payloads, requester and responder in one process per "
                    "contender, each client on its own loop thread; one at a time: %ld round trips; "
                    "1,000 in flight: %ld. Medians of %ld rounds, contenders alternating; load "
                    "average before %s, now %s.\n\n",
                    serial, setup.rpcFlood, setup.rpcRounds, loadBefore.c_str(), loadAverage().c_str());
        std::printf("| Measure");
        for (const Contender& contender : contenders) {
            std::printf(" | %s", contender.name);
        }
        std::printf(" | this library / floor |");
        if (n == 3) {
            std::printf(" this library / Paho |");
        }
        std::printf("\n|---");
        // One rule for the measure column was printed above; this adds the contenders and the
        // ratio columns. Two contenders give 3 more, 4 columns in all, and three give 5 more, 6 in
        // all.
        for (std::size_t i = 0; i <= n + (n == 3 ? 1 : 0); ++i) {
            std::printf("|---");
        }
        std::printf("|\n");
        const std::size_t floor = n - 1;
        const auto row = [&](const char* what, const RoundSeries& series, double scale, const char* format) {
            std::printf("| %s", what);
            printCells(series, n, scale, format);
            // This library over the floor. Below 1 is better in the latency rows, above 1 in the
            // requests per second row.
            std::printf(" | %.2f |", series.ratioSpread(0, floor).median);
            if (n == 3) {
                std::printf(" %.2f |", series.ratioSpread(0, 1).median);
            }
            std::printf("\n");
        };
        // The scale of 1e-3 turns microseconds into milliseconds: 2500 prints as 2.500. The rate
        // row uses 1.0.
        row("one at a time, p50 (ms)", serialP50, 1e-3, "%.3f");
        row("one at a time, p99 (ms)", serialP99, 1e-3, "%.3f");
        row("1,000 in flight, requests/s", floodRate, 1.0, "%.0f");
        row("1,000 in flight, p50 (ms)", floodP50, 1e-3, "%.2f");
        row("1,000 in flight, p99 (ms)", floodP99, 1e-3, "%.2f");
    }

    std::printf("\n### 10c. What TCP_NODELAY costs a flood\n\n");
    std::printf("%ld messages of %ld bytes through publish() on a DrainingLoop, broker defaults, "
                "TCP_NODELAY off (the library's default) and on (setTcpNoDelay(true)); TCP segments "
                "sent in the run's network namespace, the broker's included. Medians of %ld rounds, "
                "alternating.\n\n",
                setup.messages, setup.size, setup.rpcRounds);
    std::printf("| Flood | msg/s off | msg/s on | on / off | segments off | segments on | on / off |\n"
                "|---|---|---|---|---|---|---|\n");
    // Both floods go to the first broker, the one with default settings, so the client's own
    // option is what differs between the two sides.
    floodWithNoDelay(setup, 0);
    floodWithNoDelay(setup, 1);
}

}  // namespace bench
