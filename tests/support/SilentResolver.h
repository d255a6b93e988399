#pragma once

#include "TempDir.h"

#include <string>

namespace testsupport {

// A name that only the silent resolver is asked about.
constexpr char kSilentName[] = "broker.kelmosquitto.test";

// A UDP socket on 127.0.0.1:53 that nobody reads, and this process's view of
// /etc/resolv.conf naming it: every lookup of a name waits for the
// resolver's own timeouts. Made before the test starts any thread.
class SilentResolver {
public:
    SilentResolver();
    ~SilentResolver();
    SilentResolver(const SilentResolver&) = delete;
    SilentResolver& operator=(const SilentResolver&) = delete;

    // Empty when the resolver is in place; otherwise why not.
    const std::string& unavailableReason() const { return m_strReason; }

private:
    TempDir m_dir;
    int m_fd = -1;
    std::string m_strReason;
};

// One per process: a mount over /etc/resolv.conf outlives the namespace's
// first user.
const SilentResolver& silentResolver();

}  // namespace testsupport
