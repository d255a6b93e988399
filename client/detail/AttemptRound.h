#pragma once

#include "AttemptPolicy.h"

#include <chrono>
#include <cstddef>
#include <cstdint>

class KelMosquitto;

namespace kelmosquitto::detail {

class Failover;

// A loop's way from one ended connection or attempt to the next: the
// policy's decision applied to the broker list, the round's count of
// ending codes, and the reconnects counted for the growing delay. Shared
// by DrainingLoop and LoopGroup; one per client, on its loop's thread.
class AttemptRound {
public:
    // A connection that ends sooner after its CONNACK was refused in effect.
    static constexpr std::chrono::seconds kHeldAfterConnack{1};

    explicit AttemptRound(Failover& failover) : m_failover(failover) {}

    // A run starts: the delays and the round start afresh.
    void begin();

    struct After {
        bool bEnd = false;  // the loop ends with rcEnd
        int rcEnd = 0;
        bool bDelay = false;  // else the next attempt waits the delay when set
    };
    // The connection or attempt ended with rc; end holds what the loop saw
    // of it (rc, the CONNACK, whether it held, a refused certificate): the
    // round fills in the list's part.
    After ended(attemptpolicy::AttemptEnd end);
    // The wait before the next attempt of client (no wait unless bDelay),
    // counted as the library counts its reconnects.
    uint64_t waitSeconds(const KelMosquitto& client, bool bDelay);

private:
    Failover& m_failover;
    uint64_t m_nReconnects = 0;      // as the library counts them for the delay
    std::size_t m_nEndingInRound = 0;  // attempts that ended with a code that ends one broker's run
};

}  // namespace kelmosquitto::detail
