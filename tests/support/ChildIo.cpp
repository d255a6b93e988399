/*
 * Drains a child's output descriptor into a log and reaps the child by polling. The reader blocks
 * until the descriptor ends, so it needs a thread of its own if the caller has other work.
 */
#include "ChildIo.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace testsupport {

void readIntoLog(int fd, LineLog* log)
{
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            log->append(buffer, static_cast<std::size_t>(got));
        } else if (!(got < 0 && errno == EINTR)) {
            break;  // end of file, or EIO once a terminal's other side is closed
        }
    }
    close(fd);
    log->finish();
}

std::optional<int> waitForChild(pid_t pid, std::optional<int>& status, Clock::duration timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    while (!status) {
        int result = 0;
        const pid_t done = waitpid(pid, &result, WNOHANG);
        if (done == pid) {
            status = result;
            break;
        }
        // The deadline is tested after waitpid, so a zero timeout still looks once. An error other
        // than EINTR ends the wait without a status.
        if ((done < 0 && errno != EINTR) || Clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    return status;
}

}  // namespace testsupport
