/*
 * Runs a program on a pseudo-terminal. A thread copies what appears on the master side into
 * m_screen, while type() writes keystrokes to the same master.
 */
#include "TerminalProcess.h"

#include "ChildIo.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testsupport {

TerminalProcess::TerminalProcess(std::vector<std::string> argv)
{
    std::vector<char*> pointers;
    for (std::string& argument : argv) {
        pointers.push_back(argument.data());
    }
    // execv needs a null-terminated array; its pointers refer to argv's strings, which outlive the
    // call.
    pointers.push_back(nullptr);

    m_pid = forkpty(&m_masterFd, nullptr, nullptr, nullptr);
    if (m_pid < 0) {
        throw std::runtime_error("forkpty: " + std::string(std::strerror(errno)));
    }
    if (m_pid == 0) {
        execv(pointers[0], pointers.data());
        // Reached when execv fails; _exit skips the exit handlers and stream buffers inherited
        // from the test process.
        _exit(127);
    }
    // The reader closes its descriptor at the end; typing keeps the master.
    m_reader = std::thread(readIntoLog, fcntl(m_masterFd, F_DUPFD_CLOEXEC, 0), &m_screen);
}

TerminalProcess::~TerminalProcess()
{
    // A zero timeout just polls, so a child that has already ended is not killed.
    if (!waitExit(0s)) {
        kill(m_pid, SIGKILL);
        waitExit(10s);
    }
    // The reader writes to m_screen, so it must finish before the members are destroyed.
    m_reader.join();
    close(m_masterFd);
}

void TerminalProcess::type(const std::string& keys)
{
    const ssize_t wrote = write(m_masterFd, keys.data(), keys.size());
    (void)wrote;
}

std::optional<int> TerminalProcess::waitExit(Clock::duration timeout)
{
    return waitForChild(m_pid, m_status, timeout);
}

}  // namespace testsupport
