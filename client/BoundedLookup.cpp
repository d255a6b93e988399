/*
 * Waits for a host name lookup no longer than a deadline or until the caller wants to stop, using
 * glibc's asynchronous getaddrinfo_a. The addresses found are thrown away: the caller learns that
 * the resolver has finished, not whether it succeeded. A lookup that cannot be cancelled is parked
 * in a list under a mutex, and later calls free it once it has ended.
 */
#include "BoundedLookup.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace boundedlookup {

namespace {

// The resolver writes into the request until it is done: it lives as long.
struct Request {
    // The control block points at this string and at the hints, so a request must not move in
    // memory while it is pending; the unique_ptr around it keeps its address fixed.
    std::string host;
    addrinfo hints{};
    gaicb cb{};
};

std::mutex s_mutex;
std::vector<std::unique_ptr<Request>> s_abandoned;  // guarded by s_mutex

// A failed lookup leaves no result to free, and clearing the pointer makes a second call harmless.
void release(Request& request)
{
    if (request.cb.ar_result != nullptr) {
        freeaddrinfo(request.cb.ar_result);
        request.cb.ar_result = nullptr;
    }
}

// Frees the requests given up earlier that have finished since.
void reap()
{
    const std::lock_guard<std::mutex> lock(s_mutex);
    s_abandoned.erase(std::remove_if(s_abandoned.begin(), s_abandoned.end(),
                                     [](const std::unique_ptr<Request>& request) {
                                         // Still running: the resolver may yet write into it, so
                                         // it stays for a later call.
                                         if (gai_error(&request->cb) == EAI_INPROGRESS) {
                                             return false;
                                         }
                                         release(*request);
                                         return true;
                                     }),
                      s_abandoned.end());
}

void abandon(std::unique_ptr<Request> request)
{
    // A cancelled or just finished request can be freed at once. The second test is needed because
    // gai_cancel does not report EAI_CANCELED for a lookup that has already ended.
    if (gai_cancel(&request->cb) == EAI_CANCELED || gai_error(&request->cb) != EAI_INPROGRESS) {
        release(*request);
        return;
    }
    const std::lock_guard<std::mutex> lock(s_mutex);
    s_abandoned.push_back(std::move(request));
}

bool isAddress(const std::string& host)
{
    // Large enough for both families, as an IPv6 address is the longer one. The bytes are not
    // used, just whether the text parses.
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), address) == 1 ||
           inet_pton(AF_INET6, host.c_str(), address) == 1;
}

}  // namespace

Result lookUp(const std::string& host, std::chrono::steady_clock::time_point deadline,
              const std::function<bool()>& stopped)
{
    reap();
    if (isAddress(host)) {
        return Result::Answered;
    }
    auto request = std::make_unique<Request>();
    request->host = host;
    request->hints.ai_socktype = SOCK_STREAM;
    request->cb.ar_name = request->host.c_str();
    request->cb.ar_request = &request->hints;
    gaicb* list[1] = {&request->cb};
    if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
        // No asynchronous lookup to be had: the library's own one decides.
        return Result::Answered;
    }
    for (;;) {
        // Sleeps at most 50 ms at a time, which bounds how late a stop or the deadline is noticed.
        // The result of gai_suspend is not needed, since gai_error below tells the state.
        const timespec step{0, 50 * 1000 * 1000};
        gai_suspend(list, 1, &step);
        if (gai_error(&request->cb) != EAI_INPROGRESS) {
            release(*request);
            return Result::Answered;
        }
        // Checked after completion and before the deadline: a finished lookup wins over both, and
        // a stop wins over a timeout.
        if (stopped()) {
            abandon(std::move(request));
            return Result::Stopped;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            abandon(std::move(request));
            return Result::TimedOut;
        }
    }
}

}  // namespace boundedlookup
