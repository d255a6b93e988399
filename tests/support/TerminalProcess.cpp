#include "TerminalProcess.h"

#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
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
    pointers.push_back(nullptr);

    m_pid = forkpty(&m_masterFd, nullptr, nullptr, nullptr);
    if (m_pid < 0) {
        throw std::runtime_error("forkpty: " + std::string(std::strerror(errno)));
    }
    if (m_pid == 0) {
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    const int readFd = m_masterFd;
    m_reader = std::thread([this, readFd] {
        char buffer[4096];
        for (;;) {
            const ssize_t got = read(readFd, buffer, sizeof buffer);
            if (got > 0) {
                m_screen.append(buffer, static_cast<std::size_t>(got));
            } else if (!(got < 0 && errno == EINTR)) {
                break;  // EIO once the child side is closed
            }
        }
        m_screen.finish();
    });
}

TerminalProcess::~TerminalProcess()
{
    if (!waitExit(0s)) {
        kill(m_pid, SIGKILL);
        waitExit(10s);
    }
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
    const Clock::time_point deadline = Clock::now() + timeout;
    while (!m_status) {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_status = status;
            break;
        }
        if (Clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    return m_status;
}

}  // namespace testsupport
