#pragma once

#include <mosquitto.h>

#include <cstdint>

namespace kelmosquitto::detail {

// The acknowledgements that a client owes a broker which reads none of
// them, under the library's own loops, which read whatever comes: each QoS 1
// message queues a PUBACK that the library keeps until the socket takes it,
// so a broker that floods and never reads would grow the client without
// bound. Past kBound messages received while the broker read nothing of the
// client's (the socket took no write, or its receive window stayed shut), the
// connection is to end; the library's loop then reconnects. A bound
// DrainingLoop stops reading instead. On the loop's thread only.
class UnreadAcknowledgements {
public:
    // About 1 MiB of 25-byte messages, some 5 MB of the library's.
    static constexpr uint32_t kBound = 40000;

    // A QoS 1 message has come and its PUBACK is queued: true when the
    // connection is to end.
    bool received(mosquitto* mosq);
    // A new connection.
    void reset();

private:
    static constexpr uint32_t kCheckEvery = 64;
    uint32_t m_nSinceCheck = 0;
    uint32_t m_nUnread = 0;
};

}  // namespace kelmosquitto::detail
