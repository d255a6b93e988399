#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Line {
    std::string text;
    Clock::time_point time;  // when the line was complete
};

// Lines of a growing output, with waits for a line that matches a pattern.
class LineLog {
public:
    void append(const char* data, std::size_t size);
    void add(const std::string& line);
    void finish();  // the output ended; keeps a last unterminated line

    std::vector<Line> lines() const;
    std::vector<std::string> texts() const;
    std::string text() const;  // all lines, each ending in '\n'
    bool finished() const;
    // Waits until the output has ended; false on timeout.
    bool waitFinished(Clock::duration timeout) const;

    // Index of the first line at or after from that matches the ECMAScript
    // pattern, waiting up to timeout for it to arrive.
    std::optional<std::size_t> waitFor(const std::string& pattern, Clock::duration timeout,
                                       std::size_t from = 0) const;
    std::size_t count(const std::string& pattern) const;
    std::vector<Line> matching(const std::string& pattern) const;
    // Waits until at least n lines match; false on timeout.
    bool waitForCount(const std::string& pattern, std::size_t n, Clock::duration timeout) const;
    // Waits until the output so far, an unterminated last line included,
    // contains text.
    bool waitForText(const std::string& text, Clock::duration timeout) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Line> m_lines;
    std::string m_strPartial;
    std::string m_strAll;
    bool m_bFinished = false;
};

}  // namespace testsupport
