#include "UnreadAcknowledgements.h"

#include "LoopSocket.h"

namespace kelmosquitto::detail {

bool UnreadAcknowledgements::received(mosquitto* mosq)
{
    // A look at the socket costs a call: one in so many messages is enough.
    if (++m_nSinceCheck < kCheckEvery) {
        return false;
    }
    m_nSinceCheck = 0;
    const int sock = mosquitto_socket(mosq);
    const bool bUnread = sock >= 0 && ((mosquitto_want_write(mosq) && !writable(sock)) ||
                                       peerWindowShut(sock));
    m_nUnread = bUnread ? m_nUnread + kCheckEvery : 0;
    return m_nUnread >= kBound;
}

void UnreadAcknowledgements::reset()
{
    m_nSinceCheck = 0;
    m_nUnread = 0;
}

}  // namespace kelmosquitto::detail
