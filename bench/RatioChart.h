#pragma once

#include "RoundSeries.h"

#include <string>
#include <vector>

namespace bench {

// One group of bars: a measure, with each contender's ratio to the reference.
struct ChartGroup {
    std::string label;       // "title: detail" is drawn on two lines
    std::vector<Spread> bars;  // one per contender, in the order of the names
};

// Writes an SVG of grouped bars, one per contender, of the medians of the
// ratios with their min-max whiskers, and a line at 1 (the reference).
// Bars taller than the scale are cut at its top and carry their value.
void writeRatioChart(const std::string& path, const std::string& title,
                     const std::vector<std::string>& names, const std::vector<ChartGroup>& groups);

}  // namespace bench
