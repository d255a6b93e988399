#pragma once

#include <string>

namespace testsupport {

// A cut link without a reset: an nftables rule in the test's own network
// namespace drops every TCP packet to or from a port on the loopback
// interface while the object lives.
class PortBlock {
public:
    // Why no such rule can be made here, or empty: the test is on the host's
    // network (a rule there would cut other programs' traffic), nft is
    // missing (Debian package nftables), or nft refuses.
    static std::string unavailableReason();

    explicit PortBlock(int port);  // throws with nft's output if it fails
    ~PortBlock();
    PortBlock(const PortBlock&) = delete;
    PortBlock& operator=(const PortBlock&) = delete;
};

}  // namespace testsupport
