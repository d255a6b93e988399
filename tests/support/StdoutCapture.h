#pragma once

#include "LineLog.h"

#include <thread>

namespace testsupport {

// Sends this process's standard output into a line log while it lives, so a
// test can wait for the lines that its client objects print, from any thread.
// What was captured is echoed to the real output when the test failed.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Gives standard output back; the log then holds everything printed.
    void stop();
    const LineLog& log() const { return m_log; }

private:
    int m_savedFd = -1;
    LineLog m_log;
    std::thread m_reader;
};

}  // namespace testsupport
