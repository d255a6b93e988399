#pragma once

#include <kelmosquitto/BrokerList.h>

#include <cstddef>
#include <optional>
#include <vector>

namespace kelmosquitto::detail {

// Which broker of a list the next connection attempt goes to, and when a
// whole round of attempts has failed (then the reconnect delay applies).
class BrokerRotation {
public:
    // A new list; the first round starts (at random for RoundRobin).
    void reset(const BrokerList& brokers);
    bool empty() const { return m_round.empty(); }
    std::size_t size() const { return m_brokers.size(); }
    // The broker of the attempt at hand. Not on an empty list.
    const BrokerAddress& current() const { return m_brokers.at(m_round.at(m_nPos)); }
    // The attempt at current() failed: moves on to the next broker. True when
    // that ends a round in which every broker failed; the next round starts.
    bool failed();
    // The connection to current() held and is lost: a new round starts.
    void lost();

private:
    void beginRound(std::optional<std::size_t> lost);

    BrokerList m_brokers;
    std::vector<std::size_t> m_round;  // indexes into m_brokers, in the round's order
    std::size_t m_nPos = 0;
};

}  // namespace kelmosquitto::detail
