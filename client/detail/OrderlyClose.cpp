#include "OrderlyClose.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kelmosquitto::detail {

OrderlyClose::~OrderlyClose()
{
    release();
}

bool OrderlyClose::hold(int sock)
{
    const int fd = sock < 0 ? -1 : fcntl(sock, F_DUPFD_CLOEXEC, 0);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_nFd >= 0) {
        close(m_nFd);
    }
    m_nFd = fd;
    m_bCancelled.store(false);
    return fd >= 0;
}

bool OrderlyClose::finish(std::chrono::milliseconds timeout)
{
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        fd = m_nFd;
        m_nFd = -1;
        if (fd >= 0 && m_bCancelled.load()) {
            close(fd);
            return false;
        }
        m_nClosingFd = fd;
    }
    if (fd < 0) {
        return false;
    }
    // The peer reads the end of the stream after all that came before it.
    shutdown(fd, SHUT_WR);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + timeout;
    bool bClosed = false;
    while (!bClosed && !m_bCancelled.load()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            break;
        }
        pollfd ready{fd, POLLIN, 0};
        const int count = poll(&ready, 1, static_cast<int>(left));
        if (count < 0 && errno != EINTR) {
            break;
        }
        if (count <= 0) {
            continue;
        }
        // What still comes is not for this session any more: the broker
        // keeps the messages it has not had acknowledged.
        char buffer[16384];
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // The end of the stream, or a reset from a broker that closed with
        // data of ours unread (the TLS close_notify after DISCONNECT).
        bClosed = n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nClosingFd = -1;
    close(fd);
    return bClosed && !m_bCancelled.load();
}

void OrderlyClose::cancel()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bCancelled.store(true);
    // Ends the wait of finish(): the next read finds the end of the stream.
    if (m_nClosingFd >= 0) {
        shutdown(m_nClosingFd, SHUT_RD);
    }
}

void OrderlyClose::release()
{
    const int fd = take();
    if (fd >= 0) {
        close(fd);
    }
}

int OrderlyClose::take()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const int fd = m_nFd;
    m_nFd = -1;
    return fd;
}

}  // namespace kelmosquitto::detail
