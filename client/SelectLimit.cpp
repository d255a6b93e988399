/*
 * Keeps loops that wait with select() away from a socket whose descriptor is too high for it.
 * refuse() reports the problem through the log and the client's attempts, and returns true when
 * the loop must not go on.
 */
#include <kelmosquitto/SelectLimit.h>

#include "detail/Access.h"
#include "detail/Dispatch.h"

bool SelectLimit::fits(mosquitto* mosq)
{
    // A client without a socket fits too: mosquitto_socket() gives -1 then, which is below the
    // limit.
    return mosq == nullptr || mosquitto_socket(mosq) < kLimit;
}

std::string SelectLimit::line(int sock, const std::string& loop)
{
    return "KelMosquitto: the socket's descriptor " + std::to_string(sock) +
           " is at or above FD_SETSIZE (" + std::to_string(kLimit) + "), which " + loop +
           " cannot wait on (it uses select): run this client under a DrainingLoop or a LoopGroup";
}

bool SelectLimit::refuse(KelMosquitto& client, const std::string& loop)
{
    const int sock = client.m_mosq == nullptr ? -1 : mosquitto_socket(client.m_mosq);
    kelmosquitto::detail::Core& core = kelmosquitto::detail::Access::core(client);
    if (sock < kLimit || core.m_binding.bound() || core.m_attempts.up()) {
        return false;
    }
    // The exchange stores the descriptor and returns the previous one, so a loop that asks
    // repeatedly reports the same descriptor once but is refused each time.
    if (core.m_nSelectLimitReported.exchange(sock) != sock) {
        const std::string text = line(sock, loop);
        kelmosquitto::detail::dispatch::guard(core, "onLog", false,
                                              [&] { client.onLog(MOSQ_LOG_ERR, text.c_str()); });
        core.m_attempts.logError(text.c_str());
        core.m_attempts.failed(MOSQ_ERR_INVAL);
    }
    return true;
}
