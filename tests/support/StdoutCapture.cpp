/*
 * Points descriptor 1 at a pipe whose other end a thread reads into m_log; stop() undoes this and
 * joins the thread.
 */
#include "StdoutCapture.h"

#include "ChildIo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace testsupport {

StdoutCapture::StdoutCapture()
{
    // Text buffered earlier still belongs to the real output.
    std::fflush(stdout);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    }
    m_savedFd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    dup2(fds[1], STDOUT_FILENO);
    // The reader sees the end only once no write end is left open.
    close(fds[1]);
    m_reader = std::thread(readIntoLog, fds[0], &m_log);
}

void StdoutCapture::stop()
{
    if (m_savedFd < 0) {
        return;
    }
    // Pushes buffered text into the pipe before descriptor 1 is switched back.
    std::fflush(stdout);
    dup2(m_savedFd, STDOUT_FILENO);  // closes the pipe's last write end
    close(m_savedFd);
    m_savedFd = -1;
    m_reader.join();
}

StdoutCapture::~StdoutCapture()
{
    // Stopping first sends the echo below to the real output.
    stop();
    if (::testing::Test::HasFailure()) {
        std::printf("--- captured output ---\n%s--- end of captured output ---\n",
                    m_log.text().c_str());
    }
}

}  // namespace testsupport
