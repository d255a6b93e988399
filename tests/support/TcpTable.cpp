/*
 * Counts sockets by scanning the kernel's IPv4 TCP table once per call. IPv6 sockets are not in
 * this table, and a table that cannot be opened gives 0.
 */
#include "TcpTable.h"

#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

std::size_t tcpSockets(int port, TcpState state)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // header
    std::size_t count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, stateField;
        fields >> slot >> local >> remote >> stateField;
        const auto portOf = [](const std::string& address) {
            // Ports are hexadecimal after the colon: "0100007F:075B" gives 1883.
            return std::stoi(address.substr(address.find(':') + 1), nullptr, 16);
        };
        if (std::stoi(stateField, nullptr, 16) == static_cast<int>(state) &&
            (portOf(local) == port || portOf(remote) == port)) {
            ++count;
        }
    }
    return count;
}

}  // namespace testsupport
