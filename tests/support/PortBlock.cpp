/*
 * Cuts a loopback port by running nft commands that build a table with an output chain and two
 * drop rules; deleting the table removes them all. The table name is fixed, so objects must not
 * overlap: the end of one would lift the other's rules.
 */
#include "PortBlock.h"

#include "Broker.h"
#include "PrivateNetwork.h"
#include "Tools.h"

#include <stdexcept>
#include <vector>

namespace testsupport {

namespace {

const char kTable[] = "kelmosquitto_cut";

// nft's complaint, or empty when it did what it was asked.
std::string nft(const std::string& command)
{
    try {
        runOrThrow({kNft, command}, 30s);
        return "";
    } catch (const std::exception& error) {
        return "nft " + command + ": " + error.what();
    }
}

}  // namespace

std::string PortBlock::unavailableReason()
{
    if (!inPrivateNetwork()) {
        return "no private network namespace: a firewall rule would cut the host's own traffic";
    }
    if (*kNft == '\0') {
        return "nft was not found when the build was configured (Debian package nftables)";
    }
    // A trial add and delete shows whether nft may change rules. It would also delete the table of
    // a living PortBlock, so ask before making one.
    std::string reason = nft(std::string("add table inet ") + kTable);
    if (reason.empty()) {
        reason = nft(std::string("delete table inet ") + kTable);
    }
    return reason;
}

PortBlock::PortBlock(int port)
{
    const std::string chain = std::string("inet ") + kTable + " output";
    const std::string number = std::to_string(port);
    // Each command needs the ones before it. For port 1883, dport drops what clients send and
    // sport drops what the broker sends back.
    for (const std::string& command : std::vector<std::string>{
             std::string("add table inet ") + kTable,
             "add chain " + chain + " { type filter hook output priority 0 ; }",
             "add rule " + chain + " oifname \"lo\" tcp dport " + number + " drop",
             "add rule " + chain + " oifname \"lo\" tcp sport " + number + " drop",
         }) {
        const std::string failure = nft(command);
        if (!failure.empty()) {
            // The destructor does not run when the constructor throws, so a half-built table is
            // removed here.
            nft(std::string("delete table inet ") + kTable);
            throw std::runtime_error(failure);
        }
    }
}

PortBlock::~PortBlock()
{
    nft(std::string("delete table inet ") + kTable);
}

}  // namespace testsupport
