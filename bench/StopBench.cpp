/*
 * Times how long a connected client takes to stop, with a fresh process for each measurement.
 * runStop starts the helper program for one kind of client and reads the seconds from its error
 * output; benchStop alternates the two kinds over the rounds and prints the medians.
 */
#include "StopBench.h"

#include "Process.h"
#include "Report.h"

#include <cstdlib>

namespace bench {
namespace {

using namespace std::chrono_literals;

double runStop(const Setup& setup, const std::string& kind)
{
    testsupport::ProcessOptions options;
    options.argv = {setup.program("kelmosquitto-bench-stop"), "--client", kind};
    options.input = testsupport::StandardInput::DevNull;
    options.cpu = setup.contenderCpu;
    testsupport::Process stop(options);
    // A nonzero exit leaves the text empty, so a result printed before a failure is not used and
    // the search below ends in fail.
    const std::string errorText = stop.exitCode(60s) == 0 ? stop.err().text() : std::string();
    const std::size_t field = errorText.find("result seconds=");
    if (field == std::string::npos) {
        fail("the " + kind + " stop run failed: " + stop.err().text());
    }
    // 15 is the length of "result seconds=".
    return std::strtod(errorText.c_str() + field + 15, nullptr);
}

}  // namespace

void benchStop(const Setup& setup)
{
    Series duration;
    const std::string loadBefore = loadAverage();
    for (long round = 0; round < setup.rounds; ++round) {
        progress("stop", round, setup.rounds);
        for (const int i : roundOrder(2, round)) {
            duration.add(i, runStop(setup, i == kA ? "wrapper" : "raw"));
        }
    }
    printSectionHead("3. Stop of a connected client: exitThread (A) against disconnect and join "
                     "on a raw handle (B)",
                     "Plain listener, each client on its own loop thread", setup.rounds,
                     loadBefore, false);
    // The runs are in seconds, so 1e3 shows 0.002 as 2 ms.
    printRow("stop duration", "ms", duration, 1e3, false);
}

}  // namespace bench
