#pragma once

#include <cstdint>
#include <string>

// One broker of a BrokerList: a host name or address and a TCP port.
struct BrokerAddress {
    std::string host;
    int32_t port = 1883;

    bool operator==(const BrokerAddress& other) const
    {
        return host == other.host && port == other.port;
    }
    bool operator!=(const BrokerAddress& other) const { return !(*this == other); }
};
