/*
 * Finds what one message costs in user-space instructions by running a contender under callgrind
 * with N and then 2N messages and dividing the difference of the two totals by N. Receive and
 * console contenders share one helper, which needs only a function that runs n messages and leaves
 * a profile at a given path. Both profiles are read after the second run has returned. The tables
 * go to standard output as Markdown, the progress line to standard error.
 */
#include "CallgrindBench.h"

#include "ConsoleBench.h"
#include "ReceiveBench.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>

namespace bench {
namespace {

// Instructions counted by callgrind over the whole run.
double callgrindTotal(const std::string& outFile)
{
    // A file that cannot be opened yields no lines and ends in the same fail() as one without a
    // total. fail() must not return, since no value follows it.
    std::ifstream file(outFile);
    std::string line;
    while (std::getline(file, line)) {
        for (const char* key : {"totals: ", "summary: "}) {
            // rfind from position 0 matches only at the start of the line, so the key further
            // inside a line does not count.
            if (line.rfind(key, 0) == 0) {
                return std::strtod(line.c_str() + std::strlen(key), nullptr);
            }
        }
    }
    fail("no instruction count in " + outFile);
}

}  // namespace

void benchCallgrind(const Setup& setup, long messages, const std::string& dir)
{
    auto perMessage = [&](const std::string& name,
                          const std::function<void(long, const std::string&)>& run) {
        // The name becomes part of both file names, so each contender needs its own, or a later
        // run would overwrite an earlier profile.
        const std::string shorterOut = dir + "/callgrind." + name + ".short.out";
        const std::string longerOut = dir + "/callgrind." + name + ".long.out";
        run(messages, shorterOut);
        run(2 * messages, longerOut);
        // The fixed cost drops out: with N = 1000, totals of 50 and 30 million leave 20 million,
        // or 20,000 a message. N must not be zero.
        return (callgrindTotal(longerOut) - callgrindTotal(shorterOut)) /
               static_cast<double>(messages);
    };
    auto receive = [&](const std::string& kind, const std::string& name,
                       const std::string& binDir) {
        return perMessage(name, [&](long n, const std::string& out) {
            runReceive(setup, kind, n, out, binDir);
        });
    };
    auto console = [&](Console kind, const std::string& name) {
        return perMessage(name, [&](long n, const std::string& out) {
            runDrain(setup, kind, n, setup.size, out);
        });
    };
    std::fprintf(stderr, "bench: callgrind runs\n");
    const double wrapper = receive("wrapper", "wrapper", "");
    const double raw = receive("raw", "raw", "");
    const double driver = console(Console::Driver, "driver");
    const double sub = console(Console::MosquittoSub, "mosquitto_sub");
    std::printf("\n### Instructions per message (callgrind, user space only: system calls "
                "are not counted)\n\n"
                "Difference of a %ld- and a %ld-message run over %ld.\n\n"
                "| comparison | A | B | A/B |\n|---|---|---|---|\n"
                "| receive: KelMosquitto (A), raw libmosquitto (B) | %.0f | %.0f | %.3f |\n"
                "| console: driver subscribe (A), mosquitto_sub -v (B) | %.0f | %.0f | %.3f |\n",
                messages, 2 * messages, messages, wrapper, raw, wrapper / raw, driver, sub,
                driver / sub);
    // The baseline is set against the raw and sub figures already measured above, so only two more
    // contenders run.
    if (setup.hasBaseline()) {
        const double wrapper0 = receive("wrapper", "baseline-wrapper", setup.baselineDir);
        const double driver0 = console(Console::BaselineDriver, "baseline-driver");
        std::printf("| receive: the baseline's KelMosquitto (A0), raw libmosquitto (B) | %.0f | "
                    "%.0f | %.3f |\n"
                    "| console: the baseline's driver (A0), mosquitto_sub -v (B) | %.0f | %.0f | "
                    "%.3f |\n",
                    wrapper0, raw, wrapper0 / raw, driver0, sub, driver0 / sub);
    }
}

}  // namespace bench
