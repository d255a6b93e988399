#include "OutputCheck.h"

#include "ConsoleWriter.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// errno of the first failed print of the driver's own, 0 while none failed.
std::atomic<int> s_nOutputError{0};
std::atomic<bool> s_bOutputFailed{false};
std::atomic<bool> s_bOutputFailureSaid{false};

void rememberOutputError(int nError)
{
    int nNone = 0;
    s_nOutputError.compare_exchange_strong(nNone, nError != 0 ? nError : EIO);
}

}  // namespace

void printOutput(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    errno = 0;
    const int nPrinted = std::vprintf(format, arguments);
    const int nError = errno;
    va_end(arguments);
    if (nPrinted < 0) {
        rememberOutputError(nError);
        checkStandardOutput();
    }
}

bool checkStandardOutput()
{
    errno = 0;
    if (std::fflush(stdout) != 0) {
        rememberOutputError(errno);
    }
    // The logging client writes past stdio and keeps its own first failure.
    int nClientError = 0;
    if (ConsoleWriter::writeFailed(nClientError)) {
        rememberOutputError(nClientError);
    }
    if (std::ferror(stdout) != 0 || s_nOutputError.load() != 0) {
        s_bOutputFailed = true;
    }
    if (!s_bOutputFailed) {
        return true;
    }
    if (!s_bOutputFailureSaid.exchange(true)) {
        const int nError = s_nOutputError.load();
        if (nError != 0) {
            std::fprintf(stderr, "kelmosquitto-driver: cannot write standard output: %s\n",
                         std::strerror(nError));
        } else {
            std::fprintf(stderr, "kelmosquitto-driver: cannot write standard output\n");
        }
    }
    return false;
}
