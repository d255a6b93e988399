/*
 * Draws grouped bars as SVG text, built in memory and written to the file in one go at the end.
 * The layout is fixed first: the legend height follows from the number of names, the vertical
 * scale from the highest whisker, and the width from the groups or the title. Legend, grid and
 * bars then share these measures and the function y, which turns a ratio into a coordinate. Names,
 * title and labels pass through escaped, since they land in XML text.
 */
#include "RatioChart.h"

#include "BenchSetup.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace bench {
namespace {

// Legend and bars both index this by contender modulo 6, so they agree, and a seventh contender
// takes the first colour again.
const char* const kColours[] = {"#7f7f7f", "#1f77b4", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b"};

std::string escaped(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
    }
    return out;
}

std::string fixed(double value, int decimals)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

}  // namespace

void writeRatioChart(const std::string& path, const std::string& title,
                     const std::vector<std::string>& names, const std::vector<ChartGroup>& groups)
{
    // Each name has a legend row 16 high, which pushes the plot down: three names put its top at
    // 96.
    const double barWidth = 18, groupGap = 34, left = 56, top = 48 + 16.0 * names.size();
    const double plotHeight = 260, bottom = top + plotHeight;
    double scale = 1.5;
    for (const ChartGroup& group : groups) {
        for (const Spread& bar : group.bars) {
            // The highest whisker is rounded up to the next half, within 1.5 to 3: a high of 1.62
            // gives 2, while 4.2 gives 4.5 and is then held at 3.
            scale = std::max(scale, std::ceil(bar.high * 2) / 2);
        }
    }
    scale = std::min(scale, 3.0);
    const double groupWidth = barWidth * static_cast<double>(names.size()) + groupGap;
    // The title's length is estimated at 7.5 units a character, so that a long title over few
    // groups still fits.
    const double width = std::max(left + groupWidth * static_cast<double>(groups.size()) + 10,
                                  left + 7.5 * static_cast<double>(title.size()));
    const double height = bottom + 48;
    // SVG's y grows downwards, so values are taken off the bottom. With a scale of 2, a ratio of
    // 0.5 lies 65 above it; a ratio over the scale lands on the top edge.
    auto y = [&](double value) { return bottom - std::min(value, scale) / scale * plotHeight; };

    std::ostringstream svg;
    svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\""
        << height << "\" font-family=\"sans-serif\" font-size=\"11\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
        << "<text x=\"" << left << "\" y=\"18\" font-size=\"13\">" << escaped(title) << "</text>\n";
    for (std::size_t i = 0; i < names.size(); ++i) {
        const double rowY = 30 + 16.0 * static_cast<double>(i);
        svg << "<rect x=\"" << left << "\" y=\"" << rowY << "\" width=\"12\" height=\"10\" fill=\""
            << kColours[i % 6] << "\"/><text x=\"" << left + 18 << "\" y=\"" << rowY + 9 << "\">"
            << escaped(names[i]) << "</text>\n";
    }
    // Quarters are exact in binary, so the tick at 1 compares equal to 1 and gets the dashed black
    // line. A scale of 1.5 gives seven lines, from 0 to 1.5.
    for (double tick = 0; tick <= scale + 1e-9; tick += 0.25) {
        svg << "<line x1=\"" << left << "\" x2=\"" << width - 10 << "\" y1=\"" << y(tick)
            << "\" y2=\"" << y(tick) << "\" stroke=\"" << (tick == 1 ? "#000" : "#ddd")
            << "\"" << (tick == 1 ? " stroke-dasharray=\"4 3\"" : "") << "/>\n"
            << "<text x=\"" << left - 6 << "\" y=\"" << y(tick) + 4
            << "\" text-anchor=\"end\">" << fixed(tick, 2) << "</text>\n";
    }
    svg << "<text transform=\"translate(14 " << (top + bottom) / 2
        << ") rotate(-90)\" text-anchor=\"middle\">"
        << "ratio to the reference (1 = as fast, as much CPU)</text>\n";
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const double x0 = left + groupGap / 2 + groupWidth * static_cast<double>(g);
        // The index also picks the name, so a group must not hold more bars than there are names.
        for (std::size_t i = 0; i < groups[g].bars.size(); ++i) {
            const Spread& bar = groups[g].bars[i];
            const double x = x0 + barWidth * static_cast<double>(i);
            const double middle = x + barWidth / 2;
            svg << "<rect x=\"" << x + 1 << "\" y=\"" << y(bar.median) << "\" width=\""
                << barWidth - 2 << "\" height=\"" << bottom - y(bar.median) << "\" fill=\""
                << kColours[i % 6] << "\"><title>" << escaped(names[i]) << ": "
                << fixed(bar.median, 3) << " (" << fixed(bar.low, 3) << "-" << fixed(bar.high, 3)
                << ")</title></rect>\n"
                << "<line x1=\"" << middle << "\" x2=\"" << middle << "\" y1=\"" << y(bar.low)
                << "\" y2=\"" << y(bar.high) << "\" stroke=\"#000\"/>\n";
            for (const double end : {bar.low, bar.high}) {
                svg << "<line x1=\"" << middle - 4 << "\" x2=\"" << middle + 4 << "\" y1=\""
                    << y(end) << "\" y2=\"" << y(end) << "\" stroke=\"#000\"/>\n";
            }
            // A cut bar looks the same as one that just reaches the top, so its true median is
            // printed above it.
            if (bar.median > scale) {
                svg << "<text x=\"" << middle << "\" y=\"" << y(scale) - 3
                    << "\" text-anchor=\"middle\" font-size=\"9\">" << fixed(bar.median, 1)
                    << "</text>\n";
            }
        }
        const std::string& label = groups[g].label;
        // Without a colon, find returns npos, substr keeps the whole label, and the second line is
        // left out.
        const std::size_t colon = label.find(": ");
        const double labelX = x0 + (groupWidth - groupGap) / 2;
        svg << "<text x=\"" << labelX << "\" y=\"" << bottom + 16 << "\" text-anchor=\"middle\">"
            << escaped(label.substr(0, colon)) << "</text>\n";
        if (colon != std::string::npos) {
            svg << "<text x=\"" << labelX << "\" y=\"" << bottom + 30
                << "\" text-anchor=\"middle\">" << escaped(label.substr(colon + 2)) << "</text>\n";
        }
    }
    svg << "</svg>\n";
    std::ofstream file(path);
    file << svg.str();
    if (!file) {
        fail("cannot write the chart " + path);
    }
}

}  // namespace bench
