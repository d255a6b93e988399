// The wrapper's connection: connect with the session it asks for,
// disconnect with its orderly close, reconnect, and their outcomes.

#include <kelmosquitto/KelMosquitto.h>
#include <kelmosquitto/SelectLimit.h>

#include "detail/Core.h"
#include "detail/LibraryMemory.h"
#include "detail/Text.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

using namespace kelmosquitto;

namespace {

constexpr int32_t kLongestKeepalive = UINT16_MAX;

// connect() on a handle, with the session's expiry where it is needed.
int connectWithSession(const detail::Core& core, mosquitto* mosq, const std::string& host,
                       int32_t port, int32_t keepalive, const std::string& bindAddress,
                       const mosquitto_property* props)
{
    const char* bind = detail::emptyToNull(bindAddress);
    uint32_t nCallerExpiry = 0;
    const bool bCallerExpiry = props != nullptr &&
        mosquitto_property_read_int32(props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, &nCallerExpiry,
                                      false) != nullptr;
    if (!core.m_bPersistentSession || bCallerExpiry) {
        return mosquitto_connect_bind_v5(mosq, host.c_str(), port, keepalive, bind, props);
    }
    detail::LibraryMemory<mosquitto_property> withExpiry;
    int rc = mosquitto_property_copy_all(withExpiry.out(), props);
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_property_add_int32(withExpiry.out(), MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                          core.m_nSessionExpiry.load());
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        return rc;
    }
    rc = mosquitto_connect_bind_v5(mosq, host.c_str(), port, keepalive, bind, withExpiry.get());
    // Outside MQTT 5 the library refuses CONNECT properties before it opens
    // a socket; there the clean-session flag alone keeps the session.
    if (rc == MOSQ_ERR_NOT_SUPPORTED && props == nullptr) {
        rc = mosquitto_connect_bind_v5(mosq, host.c_str(), port, keepalive, bind, nullptr);
    }
    return rc;
}

}  // namespace

int KelMosquitto::connect(const std::string& host, int32_t port, int32_t keepalive,
                          const std::string& bindAddress)
{
    return connect(host, port, keepalive, bindAddress, nullptr);
}

int KelMosquitto::connect(const std::string& host, int32_t port, int32_t keepalive,
                          const std::string& bindAddress, const PropertyList& props)
{
    return connect(host, port, keepalive, bindAddress, props.get());
}

int KelMosquitto::connect(const std::string& host, int32_t port, int32_t keepalive,
                          const std::string& bindAddress, const mosquitto_property* props)
{
    // With keep-alive 0 libmosquitto 2.0.11 waits 0 ms in every pass of its
    // loop, whatever timeout it is given, and burns a core; the longest
    // keep-alive it knows comes nearest to none.
    const int32_t nLibraryKeepalive = keepalive == 0 ? kLongestKeepalive : keepalive;
    // Refused before the library takes any argument: texts that it would
    // cut at a zero byte, and properties that it checks first.
    const int nArgumentsCheck =
        detail::hasZeroByte(host) || detail::hasZeroByte(bindAddress) ? MOSQ_ERR_INVAL
        : props == nullptr ? MOSQ_ERR_SUCCESS
                           : mosquitto_property_check_all(CMD_CONNECT, props);
    detail::Core& core = *m_pCore;
    core.m_bDisconnectRequested.store(false);
    core.m_disconnectBound.clear();
    core.m_closing.release();  // a DISCONNECT that never went out
    core.m_attempts.started();
    core.logOnForAttempt();
    // mosquitto_connect_bind_v5 dereferences a null handle, unlike the others.
    errno = 0;
    const int rc = m_mosq == nullptr                    ? MOSQ_ERR_INVAL
                   : nArgumentsCheck != MOSQ_ERR_SUCCESS ? nArgumentsCheck
                       : connectWithSession(core, m_mosq, host, port, nLibraryKeepalive,
                                            bindAddress, props);
    const int nErrno = errno;
    // The library keeps the keep-alive once it has accepted the arguments,
    // even when the network connect itself fails. It refuses them with
    // MOSQ_ERR_INVAL (a port or keep-alive out of range; that code can also
    // come later, from the TLS set-up, hence the range test) or, in versions
    // that do not make up a client id for MQTT 3.1, with MOSQ_ERR_PROTOCOL.
    const bool inRange = port >= 0 && port <= UINT16_MAX &&
                         (keepalive == 0 || (keepalive >= 5 && keepalive <= UINT16_MAX));
    const bool accepted = m_mosq != nullptr && nArgumentsCheck == MOSQ_ERR_SUCCESS && inRange &&
                          rc != MOSQ_ERR_PROTOCOL;
    if (accepted) {
        core.m_nKeepalive.store(nLibraryKeepalive);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        core.m_attempts.failed(rc, nErrno);
        m_bActive.exchange(false);
        onDisconnect(rc, nullptr);
    }
    return rc;
}

int KelMosquitto::disconnect()
{
    m_bActive.exchange(true);
    clearSubscriptions();
    return disconnectKeepingSubscriptions();
}

int KelMosquitto::disconnectKeepingSubscriptions()
{
    detail::Core& core = *m_pCore;
    m_bActive.exchange(true);
    core.m_bDisconnectRequested.store(true);
    // Taken before the library can write the DISCONNECT and close. A socket
    // that changed meanwhile (a reconnect on the loop's thread) is not kept:
    // the held one must be the library's. Only a connection that came up
    // is closed in order: a duplicate of an attempt's socket would keep its
    // TCP connect going in the kernel after the library has given it up.
    if (m_bConnected.load()) {
        // A bound DrainingLoop gives up at the bound itself.
        core.m_disconnectBound.start(!core.m_binding.bound());
        const int sock = mosquitto_socket(m_mosq);
        if (core.m_closing.hold(sock) && mosquitto_socket(m_mosq) != sock) {
            core.m_closing.release();
        }
    } else {
        core.m_closing.release();
    }
    const int rc = mosquitto_disconnect_v5(m_mosq, 0, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        core.m_closing.release();
        // No DISCONNECT goes out, so no callback ends what is pending.
        core.m_operations.disconnected("disconnect() came before the broker's answer");
        core.m_attempts.disconnected(rc);
    }
    // Also without a connection: a loop waiting to reconnect ends.
    core.m_binding.wakeFromOutside();
    return rc;
}

int KelMosquitto::reconnect()
{
    m_bActive.exchange(true);
    m_pCore->m_bDisconnectRequested.store(false);
    m_pCore->m_disconnectBound.clear();
    m_pCore->m_closing.release();
    m_pCore->logOnForAttempt();
    return m_pCore->noteReconnect(mosquitto_reconnect(m_mosq));
}

int KelMosquitto::connectWithOutcome(const std::string& host, int32_t port, int32_t keepalive,
                                     const std::string& bindAddress,
                                     const mosquitto_property* props, OnOutcome onOutcome)
{
    // connect() ends the attempt itself when it fails.
    m_pCore->m_attempts.addConnectCallback(std::move(onOutcome));
    return connect(host, port, keepalive, bindAddress, props);
}

int KelMosquitto::connectWithOutcome(const std::string& host, int32_t port, int32_t keepalive,
                                     const std::string& bindAddress, const PropertyList& props,
                                     OnOutcome onOutcome)
{
    return connectWithOutcome(host, port, keepalive, bindAddress, props.get(),
                              std::move(onOutcome));
}

int KelMosquitto::disconnectWithOutcome(OnOutcome onOutcome)
{
    m_pCore->m_attempts.addDisconnectCallback(std::move(onOutcome));
    return disconnect();
}

Outcome KelMosquitto::waitConnected(std::chrono::milliseconds timeout)
{
    // The library's loop would end at once and say nothing, and no retry mends it.
    const std::string loop = "the library's own loop (mosquitto_loop_start, mosquitto_loop_forever)";
    if (SelectLimit::refuse(*this, loop)) {
        return Outcome::failure(Outcome::Cause::Library, MOSQ_ERR_INVAL,
                                SelectLimit::line(mosquitto_socket(m_mosq), loop));
    }
    return m_pCore->m_attempts.waitConnected(timeout);
}
