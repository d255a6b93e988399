/*
 * Keeps the order in which a list's brokers are tried as a vector of indexes and a position in it.
 * failed() steps through that order and builds the next one when it runs out; lost() builds a new
 * one early, with the lost broker last.
 */
#include "BrokerRotation.h"

#include <random>

namespace kelmosquitto::detail {

void BrokerRotation::reset(const BrokerList& brokers)
{
    m_brokers = brokers;
    m_round.clear();
    m_nPos = 0;
    // An empty list would make size() - 1 wrap below and the round's modulo divide by zero.
    if (m_brokers.empty()) {
        return;
    }
    std::optional<std::size_t> before;
    if (m_brokers.order() == BrokerList::Order::RoundRobin) {
        std::random_device seed;
        // The round starts after "before": a random start.
        before = std::uniform_int_distribution<std::size_t>(0, m_brokers.size() - 1)(seed);
    }
    beginRound(before);
}

bool BrokerRotation::failed()
{
    if (m_round.empty()) {
        return true;
    }
    // Read first, as both the step and beginRound() change what m_nPos points at.
    const std::size_t tried = m_round[m_nPos];
    if (++m_nPos < m_round.size()) {
        return false;
    }
    // Round robin goes on from the broker after the last one tried.
    beginRound(m_brokers.order() == BrokerList::Order::RoundRobin ? std::optional(tried)
                                                                   : std::nullopt);
    return true;
}

void BrokerRotation::lost()
{
    if (!m_round.empty()) {
        beginRound(m_round[m_nPos]);
    }
}

void BrokerRotation::beginRound(std::optional<std::size_t> lost)
{
    const std::size_t count = m_brokers.size();
    m_round.clear();
    m_nPos = 0;
    if (m_brokers.order() == BrokerList::Order::RoundRobin) {
        // Of three brokers with 1 lost, the round is 2, 0, 1.
        const std::size_t start = lost ? (*lost + 1) % count : 0;
        for (std::size_t i = 0; i < count; ++i) {
            m_round.push_back((start + i) % count);
        }
        return;
    }
    // In list order the same loss gives 0, 2, 1, and no loss 0, 1, 2.
    for (std::size_t i = 0; i < count; ++i) {
        if (!lost || i != *lost) {
            m_round.push_back(i);
        }
    }
    if (lost) {
        m_round.push_back(*lost);
    }
}

}  // namespace kelmosquitto::detail
