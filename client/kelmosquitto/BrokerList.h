#pragma once

#include <kelmosquitto/BrokerAddress.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The brokers a DrainingLoop may connect to, and the order it tries them in
// (DrainingLoop::setBrokers). Every broker gets the same CONNECT: client id,
// credentials, will, protocol, TLS settings (setTls: one CA file for all,
// and the library checks each broker's certificate against its own host
// name), keep-alive and bind address (of the last connect(), if any) are
// the handle's and shared; only host and port differ.
class BrokerList {
public:
    enum class Order {
        // Each round goes down the list from the first broker; after a lost
        // connection the broker just lost comes last in the round. There is
        // no move back to the first while another one serves.
        PrimaryFirst,
        // The first attempt goes to a broker picked at random, each later one
        // to the next in the list, wrapping around: clients started
        // together spread over a cluster.
        RoundRobin,
    };

    explicit BrokerList(Order order = Order::PrimaryFirst) : m_order(order) {}

    // Appends a broker. Returns 0, or MOSQ_ERR_INVAL, adding nothing, for an
    // empty host, one with a zero byte inside, or a port outside 1..65535.
    int add(const std::string& host, int32_t port);

    Order order() const { return m_order; }
    std::size_t size() const { return m_brokers.size(); }
    bool empty() const { return m_brokers.empty(); }
    const BrokerAddress& at(std::size_t index) const { return m_brokers.at(index); }

private:
    Order m_order;
    std::vector<BrokerAddress> m_brokers;
};
