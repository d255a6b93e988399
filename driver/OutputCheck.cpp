/*
 * Gathers output failures from the prints, the logging client and the stdio error flag into one
 * atomic flag that is never cleared, so one failure makes every later check return false.
 */
#include "OutputCheck.h"

#include <kelmosquitto/ConsoleWriter.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<bool> s_bOutputFailed{false};

}  // namespace

void noteOutputFailure(int errorNumber)
{
    // The exchange gives false to exactly one caller, so threads that fail together print one
    // reason between them.
    if (s_bOutputFailed.exchange(true)) {
        return;
    }
    if (errorNumber != 0) {
        std::fprintf(stderr, "kelmosquitto-driver: cannot write standard output: %s\n",
                     std::strerror(errorNumber));
    } else {
        std::fprintf(stderr, "kelmosquitto-driver: cannot write standard output\n");
    }
}

void printOutput(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    // Cleared so that an errno left by an earlier call is not reported as this print's reason.
    errno = 0;
    const int nPrinted = std::vprintf(format, arguments);
    const int nError = errno;
    va_end(arguments);
    if (nPrinted < 0) {
        noteOutputFailure(nError != 0 ? nError : EIO);
    }
}

bool checkStandardOutput()
{
    errno = 0;
    if (std::fflush(stdout) != 0) {
        noteOutputFailure(errno != 0 ? errno : EIO);
    }
    // The logging client writes past stdio and keeps its own first failure.
    int nClientError = 0;
    if (ConsoleWriter::writeFailed(nClientError)) {
        noteOutputFailure(nClientError);
    }
    // The stream's error flag outlasts the errno of the write that set it, hence the unknown
    // reason 0.
    if (std::ferror(stdout) != 0) {
        noteOutputFailure(0);
    }
    return !s_bOutputFailed.load();
}
