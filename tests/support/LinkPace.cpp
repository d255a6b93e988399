#include "LinkPace.h"

#include "Broker.h"
#include "PrivateNetwork.h"
#include "Tools.h"

#include <stdexcept>

namespace testsupport {

namespace {

std::string tc(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), kTc);
    try {
        runOrThrow(arguments, 30s);
        return "";
    } catch (const std::exception& error) {
        return std::string("tc: ") + error.what();
    }
}

}  // namespace

std::string LinkPace::unavailableReason()
{
    if (!inPrivateNetwork()) {
        return "no private network namespace: pacing lo would slow the host's own traffic";
    }
    if (*kTc == '\0') {
        return "tc was not found when the build was configured (Debian package iproute2)";
    }
    std::string reason = tc({"qdisc", "add", "dev", "lo", "root", "tbf", "rate", "100mbit", "burst",
                             "64kbit", "latency", "1s"});
    if (reason.empty()) {
        reason = tc({"qdisc", "del", "dev", "lo", "root"});
    }
    return reason;
}

LinkPace::LinkPace(const std::string& rate)
{
    // A burst of one loopback packet (64 KiB; a packet over the burst would
    // never pass) and a long queue: the link is slow, and drops nothing.
    const std::string failure =
        tc({"qdisc", "add", "dev", "lo", "root", "tbf", "rate", rate, "burst", "66kb", "latency", "10s"});
    if (!failure.empty()) {
        throw std::runtime_error(failure);
    }
}

LinkPace::~LinkPace()
{
    tc({"qdisc", "del", "dev", "lo", "root"});
}

}  // namespace testsupport
