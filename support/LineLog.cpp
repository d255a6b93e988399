/*
 * Collects output that arrives in arbitrary chunks and lets other threads wait for it. A writer
 * feeds bytes in, which are cut into timestamped lines and also kept raw, and ends with finish.
 * Readers copy the lines out or block until a pattern, a text or the end turns up. One mutex
 * guards all the state, and each change wakes the waiters through one condition variable.
 */
#include "LineLog.h"

#include <regex>

namespace testsupport {

// Every line completed by one call gets the same time, taken once under the lock. Bytes after the
// last newline wait in m_strPartial, so a line may span calls: "ab" and then "c\r\n" gives the
// single line "abc", while m_strAll keeps the '\r'.
void LineLog::append(const char* data, std::size_t size)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const Clock::time_point now = Clock::now();
    m_strAll.append(data, size);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            if (!m_strPartial.empty() && m_strPartial.back() == '\r') {
                m_strPartial.pop_back();  // a terminal ends lines with CR LF
            }
            m_lines.push_back({std::move(m_strPartial), now});
            // A moved-from string has no specified content, so it is cleared before the next line
            // is collected.
            m_strPartial.clear();
        } else {
            m_strPartial.push_back(data[i]);
        }
    }
    m_changed.notify_all();
}

void LineLog::add(const std::string& line)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back({line, Clock::now()});
    m_strAll += line + "\n";
    m_changed.notify_all();
}

void LineLog::finish()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // An empty remainder adds no line, so output that ends in a newline gets no extra empty one.
    if (!m_strPartial.empty()) {
        m_lines.push_back({std::move(m_strPartial), Clock::now()});
        m_strPartial.clear();
    }
    m_bFinished = true;
    m_changed.notify_all();
}

std::vector<Line> LineLog::lines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

std::vector<std::string> LineLog::texts() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> result;
    result.reserve(m_lines.size());
    for (const Line& line : m_lines) {
        result.push_back(line.text);
    }
    return result;
}

std::string LineLog::text() const
{
    std::string result;
    // texts() takes the lock itself; holding the mutex here as well would deadlock, as it is not
    // recursive.
    for (const std::string& line : texts()) {
        result += line;
        result += '\n';
    }
    return result;
}

bool LineLog::finished() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bFinished;
}

bool LineLog::waitFinished(Clock::duration timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is tested before the first wait, so output that has already ended returns true
    // even with a zero timeout.
    return m_changed.wait_for(lock, timeout, [this] { return m_bFinished; });
}

std::optional<std::size_t> LineLog::waitFor(const std::string& pattern, Clock::duration timeout,
                                            std::size_t from) const
{
    // Compiled before the lock is taken, so a malformed pattern throws without holding up the
    // writer.
    const std::regex expression(pattern);
    const Clock::time_point deadline = Clock::now() + timeout;
    std::unique_lock<std::mutex> lock(m_mutex);
    // next only moves forward, so a wake-up tests just the lines added since the last scan.
    std::size_t next = from;
    for (;;) {
        for (; next < m_lines.size(); ++next) {
            if (std::regex_search(m_lines[next].text, expression)) {
                return next;
            }
        }
        if (m_bFinished || m_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            // Lines may have arrived while the timed-out wait was taking the mutex again, so they
            // are scanned once more before giving up.
            for (; next < m_lines.size(); ++next) {
                if (std::regex_search(m_lines[next].text, expression)) {
                    return next;
                }
            }
            return std::nullopt;
        }
    }
}

std::size_t LineLog::count(const std::string& pattern) const
{
    return matching(pattern).size();
}

std::vector<Line> LineLog::matching(const std::string& pattern) const
{
    const std::regex expression(pattern);
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Line> result;
    for (const Line& line : m_lines) {
        if (std::regex_search(line.text, expression)) {
            result.push_back(line);
        }
    }
    return result;
}

bool LineLog::waitForCount(const std::string& pattern, std::size_t n,
                           Clock::duration timeout) const
{
    std::size_t matches = 0;
    std::size_t from = 0;
    const Clock::time_point deadline = Clock::now() + timeout;
    while (matches < n) {
        // Only the time left is passed on. If it is already negative, waitFor still scans the
        // existing lines before it reports a timeout.
        const auto found = waitFor(pattern, deadline - Clock::now(), from);
        if (!found) {
            return false;
        }
        ++matches;
        from = *found + 1;
    }
    return true;
}

bool LineLog::waitForText(const std::string& text, Clock::duration timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
        // The end of the output also stops the wait, so the search is repeated afterwards to tell
        // a match from an end without one.
        return m_strAll.find(text) != std::string::npos || m_bFinished;
    }) && m_strAll.find(text) != std::string::npos;
}

}  // namespace testsupport
