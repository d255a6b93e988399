#pragma once

#include <cstddef>
#include <vector>

namespace bench {

// The median of some values and their range.
struct Spread {
    double median = 0;
    double low = 0;
    double high = 0;
};

Spread spreadOf(const std::vector<double>& values);

// One measure of any number of contenders, round by round: entry r of a
// contender's values is round r, so that values of the same round pair up.
class RoundSeries {
public:
    explicit RoundSeries(std::size_t contenders) : m_values(contenders) {}

    void add(std::size_t contender, double value) { m_values.at(contender).push_back(value); }
    const std::vector<double>& values(std::size_t contender) const
    {
        return m_values.at(contender);
    }
    Spread spread(std::size_t contender) const { return spreadOf(values(contender)); }
    // The ratios of each round's pair, contender over reference; for the
    // reference itself, each round over its own median, which shows its spread.
    Spread ratioSpread(std::size_t contender, std::size_t reference) const;

private:
    std::vector<std::vector<double>> m_values;
};

}  // namespace bench
