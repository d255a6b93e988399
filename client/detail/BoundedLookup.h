#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace kelmosquitto::detail {

// A host name lookup that gives up at a deadline or when told to stop,
// where getaddrinfo would wait for the resolver's own timeouts. The lookup
// runs on a thread of its own; one that is given up finishes there.
namespace boundedlookup {

enum class Result {
    Answered,  // found, or the resolver said there is no such name
    TimedOut,
    Stopped,
};

// Addresses (IPv4, IPv6) are answered at once, without a lookup. stopped is
// asked every few tens of milliseconds.
Result lookUp(const std::string& host, std::chrono::steady_clock::time_point deadline,
              const std::function<bool()>& stopped);

}  // namespace boundedlookup

}  // namespace kelmosquitto::detail
