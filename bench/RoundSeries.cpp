/*
 * Reduces the rounds of a contender, or their ratios to a reference, to a median with its range.
 */
#include "RoundSeries.h"

#include "Report.h"

#include <algorithm>

namespace bench {

Spread spreadOf(const std::vector<double>& values)
{
    if (values.empty()) {
        return {};
    }
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return {median(values), *low, *high};
}

Spread RoundSeries::ratioSpread(std::size_t contender, std::size_t reference) const
{
    if (contender != reference) {
        return spreadOf(ratios(values(contender), values(reference)));
    }
    // Dividing the reference by itself would give 1 each round and hide its noise; over the
    // median, rounds of 2, 4, 5 become 0.5, 1, 1.25.
    const double middle = median(values(reference));
    std::vector<double> relative;
    for (const double value : values(reference)) {
        relative.push_back(middle > 0 ? value / middle : 0);
    }
    return spreadOf(relative);
}

}  // namespace bench
