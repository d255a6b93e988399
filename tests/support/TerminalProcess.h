#pragma once

#include "LineLog.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A child process whose standard input and output are a pseudo-terminal, as
// when a person runs it in a console.
class TerminalProcess {
public:
    explicit TerminalProcess(std::vector<std::string> argv);
    ~TerminalProcess();
    TerminalProcess(const TerminalProcess&) = delete;
    TerminalProcess& operator=(const TerminalProcess&) = delete;

    void type(const std::string& keys);
    std::optional<int> waitExit(Clock::duration timeout);
    const LineLog& screen() const { return m_screen; }
    pid_t pid() const { return m_pid; }
    // The pseudo-terminal's master side; tcgetattr on it reads the terminal's settings.
    int masterFd() const { return m_masterFd; }

private:
    pid_t m_pid = -1;
    int m_masterFd = -1;
    std::optional<int> m_status;
    LineLog m_screen;
    std::thread m_reader;
};

}  // namespace testsupport
