/*
 * Turns the values gathered per round into Markdown tables. A benchmark takes loadAverage before
 * its rounds, asks roundOrder whom to run next, and adds each result to a Series under that
 * contender's index. Afterwards printSectionHead and printRow must be given the same baseline
 * flag, since it decides the number of columns in both.
 */
#include "Report.h"

#include "BenchSetup.h"

#include <algorithm>
#include <cstdio>

namespace bench {
namespace {

// From 1000 up decimals are dropped, below that four significant digits are kept: 1234.6 becomes
// "1235" and 12.3456 becomes "12.35".
std::string number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, value >= 1000 ? "%.0f" : "%.4g", value);
    return text;
}

std::string withUnit(double value, const char* unit)
{
    return *unit != '\0' ? number(value) + " " + unit : number(value);
}

}  // namespace

// Takes a copy because it sorts, and the caller's values must stay in round order for pairing. No
// values give 0; 1, 2, 3, 10 give 2.5.
double median(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::vector<double> ratios(const std::vector<double>& numerators,
                           const std::vector<double>& denominators)
{
    std::vector<double> result;
    // Stops at the shorter list, so a round without a partner is left out.
    for (std::size_t i = 0; i < numerators.size() && i < denominators.size(); ++i) {
        result.push_back(numerators[i] / denominators[i]);
    }
    return result;
}

std::string loadAverage()
{
    std::string text = readFile("/proc/loadavg");
    // Cuts at the third blank, which leaves the three averages: "0.10 0.20 0.30 1/200 999" becomes
    // "0.10 0.20 0.30".
    return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

void progress(const char* section, long round, long rounds)
{
    std::fprintf(stderr, "bench: %s, round %ld of %ld\n", section, round + 1, rounds);
}

std::vector<int> roundOrder(int contenders, long round)
{
    std::vector<int> order = {kA};
    if (contenders > 2) {
        order.push_back(kA0);
    }
    order.push_back(kB);
    if (round % 2 != 0) {
        std::reverse(order.begin(), order.end());
    }
    return order;
}

void printSectionHead(const std::string& title, const std::string& what, long rounds,
                      const std::string& loadBefore, bool baseline)
{
    std::printf("\n### %s\n\n%s; %ld rounds (A B, then B A), load average %s before, %s "
                "after.\n\n",
                title.c_str(), what.c_str(), rounds, loadBefore.c_str(), loadAverage().c_str());
    if (baseline) {
        std::printf("| measure | A | B | A/B | A0 (baseline) | A0/B | A/A0 |\n"
                    "|---|---|---|---|---|---|---|\n");
    } else {
        std::printf("| measure | A | B | A/B |\n|---|---|---|---|\n");
    }
}

void printRow(const std::string& what, const char* unit, const Series& series, double scale,
              bool baseline)
{
    const std::vector<double>& a = series.runs[kA];
    const std::vector<double>& b = series.runs[kB];
    // The ratio column is the median of the ratios per round, not the ratio of the two medians
    // shown. With A 2, 4, 9 and B 1, 4, 3 it is 2, though the medians are 4 and 3. The scale would
    // cancel out in a ratio, so only the medians take it.
    std::printf("| %s | %s | %s | %.3f |", what.c_str(), withUnit(median(a) * scale, unit).c_str(),
                withUnit(median(b) * scale, unit).c_str(), median(ratios(a, b)));
    if (baseline) {
        const std::vector<double>& a0 = series.runs[kA0];
        std::printf(" %s | %.3f | %.3f |", withUnit(median(a0) * scale, unit).c_str(),
                    median(ratios(a0, b)), median(ratios(a, a0)));
    }
    std::printf("\n");
}

void printRuns(const char* name, const std::vector<double>& values, double scale,
               const char* unit)
{
    std::printf("  %s (%s):", name, unit);
    for (const double value : values) {
        std::printf(" %s", number(value * scale).c_str());
    }
    std::printf("\n");
}

}  // namespace bench
