#pragma once

#include <string>
#include <vector>

namespace bench {

// One measure, run by run, of A (this build), B (what it is compared with)
// and A0 (the baseline build, when there is one); entry i of each is round i.
struct Series {
    std::vector<double> runs[3];
    void add(int contender, double value) { runs[contender].push_back(value); }
};

constexpr int kA = 0;
constexpr int kB = 1;
constexpr int kA0 = 2;

double median(std::vector<double> values);
// The ratio of each round's pair.
std::vector<double> ratios(const std::vector<double>& numerators,
                           const std::vector<double>& denominators);
std::string loadAverage();
void progress(const char* section, long round, long rounds);

// The order of the contenders in a round: A B (A0 between) in even rounds,
// the other way round in odd ones, so that going first favours no side.
std::vector<int> roundOrder(int contenders, long round);

// "### title", what it measured with the load average before and now, and
// the head of its table.
void printSectionHead(const std::string& title, const std::string& what, long rounds,
                      const std::string& loadBefore, bool baseline);
// Medians, and the medians of the ratios of each round's pairs.
void printRow(const std::string& what, const char* unit, const Series& series, double scale,
              bool baseline);
void printRuns(const char* name, const std::vector<double>& values, double scale,
               const char* unit);

}  // namespace bench
