#pragma once

#include <sys/uio.h>

#include <cstddef>

// The logging client's way to standard output: each call goes out in one
// writev on descriptor 1 while stdout's stream lock is held, after whatever
// stdio still buffers, so lines of other threads (printf included) never mix
// into it and the bytes keep their order. Large payloads are written from
// where they lie, without a copy.
//
// A line may be held to go out with the next call (see hold()); every write
// takes what is held with it, so held text precedes anything written later.
class ConsoleWriter {
public:
    // Writes what is held, then the parts.
    static void write(const iovec* parts, int count);
    static void write(const char* text, std::size_t length);
    // printf into a line of its own; written like write().
    static void print(const char* format, ...) __attribute__((format(printf, 1, 2)));

    // Keeps text to go out in front of the next write.
    static void hold(const char* text, std::size_t length);
    // Adds text to what is held; with nothing held, writes it at once.
    static void holdMore(const char* text, std::size_t length);

    // Whether a write failed since the start; errorNumber is the first
    // failure's errno. stdio's own error flag does not see these writes.
    static bool writeFailed(int& errorNumber);

    // Called once, at the first failed write, with its errno, so that the
    // failure can be said while it happens. It runs on the writing thread
    // with stdout's lock held, so it must not write to standard output.
    using FailureObserver = void (*)(int errorNumber);
    static void observeFirstFailure(FailureObserver observer);
};
