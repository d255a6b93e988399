#include "BoundedLookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace kelmosquitto::detail {

namespace boundedlookup {

namespace {

// Shared by the caller and the thread that looks up: a lookup that is
// given up goes on to its end on its own thread, which then frees this.
struct Lookup {
    std::string host;
    std::mutex mutex;
    std::condition_variable done;
    bool bDone = false;  // guarded by mutex
};

bool isAddress(const std::string& host)
{
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), address) == 1 ||
           inet_pton(AF_INET6, host.c_str(), address) == 1;
}

void lookUpOnThisThread(const std::shared_ptr<Lookup>& lookup)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(lookup->host.c_str(), nullptr, &hints, &found) == 0) {
        freeaddrinfo(found);
    }
    {
        const std::lock_guard<std::mutex> lock(lookup->mutex);
        lookup->bDone = true;
    }
    lookup->done.notify_all();
}

}  // namespace

Result lookUp(const std::string& host, std::chrono::steady_clock::time_point deadline,
              const std::function<bool()>& stopped)
{
    if (isAddress(host)) {
        return Result::Answered;
    }
    auto lookup = std::make_shared<Lookup>();
    lookup->host = host;
    // A thread of its own rather than getaddrinfo_a, whose helper threads
    // glibc starts where the sanitizers cannot see them.
    try {
        std::thread(lookUpOnThisThread, lookup).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the library's own lookup decides.
        return Result::Answered;
    }
    std::unique_lock<std::mutex> lock(lookup->mutex);
    for (;;) {
        if (lookup->done.wait_for(lock, std::chrono::milliseconds(50),
                                  [&lookup] { return lookup->bDone; })) {
            return Result::Answered;
        }
        if (stopped()) {
            return Result::Stopped;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return Result::TimedOut;
        }
    }
}

}  // namespace boundedlookup

}  // namespace kelmosquitto::detail
