// Reads a console contender's standard output from a pipe, as a tester's
// terminal or tool would, and reports on its own standard output:
//   "warmup T"          for each line ending in "warmup",
//   "last T lines=N"    when the Nth line ending in 'x' (a flood message) is in,
//   "stamp T HEAD"      with --stamp 1, for each line starting with 'B' or 'S'
//                       (the latency case's marked messages), HEAD its first bytes,
//   "end lines=N bytes=B" at the end of the input,
// with T the monotonic clock in nanoseconds, so that the runner can time the
// contender to its last line. It counts bytes and looks at line ends and
// starts only.

#include "BenchCommon.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

long long monotonicNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

}  // namespace

int main(int argc, char** argv)
{
    const bench::Arguments args(argc, argv, {{"messages", "0"}, {"stamp", "0"}});
    const long expected = args.number("messages");
    const bool stamp = args.number("stamp") != 0;
    constexpr std::size_t kHeadSize = 40;
    std::string lineHead;  // the first bytes of the line read so far
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

    static const char kWarmup[] = "warmup";
    const std::size_t warmupSize = sizeof kWarmup - 1;
    std::vector<char> buffer(1 << 20);
    std::string lineEnd;  // the last bytes of the line read so far
    long lines = 0;
    long long bytes = 0;
    for (;;) {
        const ssize_t got = read(STDIN_FILENO, buffer.data(), buffer.size());
        if (got <= 0) {
            break;
        }
        bytes += got;
        const char* data = buffer.data();
        const char* end = data + got;
        const char* start = data;
        while (start < end) {
            const char* newline = static_cast<const char*>(std::memchr(start, '\n', end - start));
            const char* stop = newline != nullptr ? newline : end;
            const std::size_t take = static_cast<std::size_t>(stop - start);
            if (stamp && lineHead.size() < kHeadSize) {
                lineHead.append(start, std::min(take, kHeadSize - lineHead.size()));
            }
            if (take >= warmupSize) {
                lineEnd.assign(stop - warmupSize, warmupSize);
            } else {
                lineEnd.append(start, take);
                if (lineEnd.size() > warmupSize) {
                    lineEnd.erase(0, lineEnd.size() - warmupSize);
                }
            }
            if (newline == nullptr) {
                break;
            }
            if (stamp && !lineHead.empty() && (lineHead[0] == 'B' || lineHead[0] == 'S')) {
                std::printf("stamp %lld %s\n", monotonicNanoseconds(), lineHead.c_str());
            }
            lineHead.clear();
            if (!lineEnd.empty() && lineEnd.back() == 'x') {
                if (++lines == expected) {
                    std::printf("last %lld lines=%ld\n", monotonicNanoseconds(), lines);
                }
            } else if (lineEnd == kWarmup) {
                std::printf("warmup %lld\n", monotonicNanoseconds());
            }
            lineEnd.clear();
            start = newline + 1;
        }
    }
    std::printf("end lines=%ld bytes=%lld\n", lines, bytes);
    return 0;
}
