#include <kelmosquitto/ConsoleWriter.h>

#include <limits.h>
#include <poll.h>
#include <stdio_ext.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace {

// ThreadSanitizer does not know stdio's stream lock: tell it what the lock
// orders, so that the held text counts as guarded.
void lockedStdout()
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(stdout);
#endif
}

void unlockingStdout()
{
#if defined(__SANITIZE_THREAD__)
    __tsan_release(stdout);
#endif
}

// Guarded by stdout's stream lock; keeps its capacity, so holding allocates
// only while the longest held text grows.
std::string s_strHeld;
std::atomic<int> s_nFirstError{0};
std::atomic<ConsoleWriter::FailureObserver> s_firstFailureObserver{nullptr};

// Takes stdout's lock for the life of the object and hands earlier stdio
// output to the descriptor first.
class StdoutLock {
public:
    StdoutLock()
    {
        flockfile(stdout);
        lockedStdout();
        if (__fpending(stdout) > 0) {
            fflush_unlocked(stdout);
        }
    }
    ~StdoutLock()
    {
        unlockingStdout();
        funlockfile(stdout);
    }
    StdoutLock(const StdoutLock&) = delete;
    StdoutLock& operator=(const StdoutLock&) = delete;
};

void recordFailure(int error)
{
    int none = 0;
    if (s_nFirstError.compare_exchange_strong(none, error)) {
        if (const auto observer = s_firstFailureObserver.load()) {
            observer(error);
        }
    }
}

// All of parts, resumed after partial writes; gives up at the first error.
void writeAll(iovec* parts, int count)
{
    while (count > 0 && parts->iov_len == 0) {
        ++parts;
        --count;
    }
    while (count > 0) {
        // The system call itself: the libc wrapper's cancellation point costs
        // as much as the rest of a line's writing, and no thread is cancelled.
        const ssize_t wrote =
            syscall(SYS_writev, STDOUT_FILENO, parts, count < IOV_MAX ? count : IOV_MAX);
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A non-blocking descriptor: wait until the reader takes some.
                pollfd entry{STDOUT_FILENO, POLLOUT, 0};
                poll(&entry, 1, -1);
                continue;
            }
            recordFailure(errno);
            return;
        }
        auto left = static_cast<std::size_t>(wrote);
        while (count > 0 && left >= parts->iov_len) {
            left -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
    }
}

// Under the lock: what is held, then the parts, in one writev.
void writeHeldAnd(const iovec* parts, int count)
{
    iovec inline_[8];
    std::vector<iovec> many;
    iovec* all = inline_;
    if (count + 1 > 8) {
        many.resize(static_cast<std::size_t>(count) + 1);
        all = many.data();
    }
    all[0] = {s_strHeld.data(), s_strHeld.size()};
    for (int i = 0; i < count; ++i) {
        all[i + 1] = parts[i];
    }
    writeAll(all, count + 1);
    s_strHeld.clear();
}

}  // namespace

void ConsoleWriter::write(const iovec* parts, int count)
{
    const StdoutLock lock;
    writeHeldAnd(parts, count);
}

void ConsoleWriter::write(const char* text, std::size_t length)
{
    const iovec part{const_cast<char*>(text), length};
    write(&part, 1);
}

void ConsoleWriter::print(const char* format, ...)
{
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (length < 0) {
        return;
    }
    if (static_cast<std::size_t>(length) < sizeof line) {
        write(line, static_cast<std::size_t>(length));
        return;
    }
    std::string longer(static_cast<std::size_t>(length) + 1, '\0');
    va_start(arguments, format);
    std::vsnprintf(longer.data(), longer.size(), format, arguments);
    va_end(arguments);
    write(longer.data(), static_cast<std::size_t>(length));
}

void ConsoleWriter::hold(const char* text, std::size_t length)
{
    // Nothing is written, so stdio's buffer may stay where it is.
    flockfile(stdout);
    lockedStdout();
    s_strHeld.append(text, length);
    unlockingStdout();
    funlockfile(stdout);
}

void ConsoleWriter::holdMore(const char* text, std::size_t length)
{
    const StdoutLock lock;
    if (s_strHeld.empty()) {
        const iovec part{const_cast<char*>(text), length};
        writeHeldAnd(&part, 1);
    } else {
        s_strHeld.append(text, length);
    }
}

void ConsoleWriter::observeFirstFailure(FailureObserver observer)
{
    s_firstFailureObserver.store(observer);
}

bool ConsoleWriter::writeFailed(int& errorNumber)
{
    errorNumber = s_nFirstError.load();
    return errorNumber != 0;
}
