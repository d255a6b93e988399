#pragma once

#include <string>

namespace testsupport {

// A slow link: a token-bucket queue on the loopback interface of the
// test's own network namespace holds all its traffic to a rate while the
// object lives.
class LinkPace {
public:
    // Why no such queue can be set here, or empty: the test is on the
    // host's network, tc is missing (Debian package iproute2), or it refuses.
    static std::string unavailableReason();

    explicit LinkPace(const std::string& rate);  // e.g. "4mbit"; throws with tc's output
    ~LinkPace();
    LinkPace(const LinkPace&) = delete;
    LinkPace& operator=(const LinkPace&) = delete;
};

}  // namespace testsupport
