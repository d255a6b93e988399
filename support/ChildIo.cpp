#include "ChildIo.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

std::optional<int> waitForChild(pid_t pid, std::optional<int>& status, Clock::duration timeout,
                                rusage* usage)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    // Short steps first, so that a quick exit is seen when it happens.
    Clock::duration step = 100us;
    while (!status) {
        int result = 0;
        rusage used{};
        const pid_t done = wait4(pid, &result, WNOHANG, &used);
        if (done == pid) {
            status = result;
            if (usage != nullptr) {
                *usage = used;
            }
            break;
        }
        if ((done < 0 && errno != EINTR) || Clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(step);
        step = std::min<Clock::duration>(step * 2, 5ms);
    }
    return status;
}

}  // namespace testsupport
