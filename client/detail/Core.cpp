#include "Core.h"

#include "Dispatch.h"

#include <kelmosquitto/KelMosquitto.h>

#include <cerrno>
#include <string>

namespace kelmosquitto::detail {

Core::Core(KelMosquitto& client, std::list<SubscriptionRecord>& records,
           std::recursive_mutex& registryMutex)
    : m_client(client), m_registry(records, registryMutex)
{
}

void Core::keepHandlerException(const char* handler, bool bInsideLog) noexcept
{
    try {
        m_handlerFailure.record(std::current_exception(), handler);
        // A DrainingLoop returns from run() and rethrows it there.
        if (m_binding.stop()) {
            return;
        }
        if (bInsideLog) {
            // The library holds its log lock: both the report and the
            // disconnect would wait for it. The next event does them.
            m_handlerFailure.deferReport();
            return;
        }
        endLoopAfterFailure();
    } catch (...) {
        // Out of memory for the text: the loop goes on, as nothing can be said.
    }
}

void Core::endLoopAfterFailure() noexcept
{
    try {
        const std::string line = m_handlerFailure.text() + "; the network loop ends";
        m_client.onLog(MOSQ_LOG_ERR, line.c_str());
    } catch (...) {
        // onLog itself threw: the disconnect still ends the loop.
    }
    // The library's loops end once the DISCONNECT is out, or at once without
    // a connection, instead of reconnecting.
    mosquitto_disconnect_v5(m_client.m_mosq, MQTT_RC_UNSPECIFIED, nullptr);
}

void Core::dropUnheardLog()
{
    // While no connection is up the error lines tell why an attempt fails.
    if (m_bLogUnheard.load(std::memory_order_relaxed) && m_attempts.up() &&
        m_bLogUnheard.exchange(false)) {
        mosquitto_log_callback_set(m_client.m_mosq, nullptr);
        m_bLogOff.store(true);
    }
}

void Core::logOnForAttempt()
{
    if (m_client.m_mosq != nullptr && m_bLogOff.exchange(false)) {
        dispatch::logCallbackOn(m_client.m_mosq);
    }
}

int Core::noteReconnect(int rc)
{
    // Right after the library's call: errno is still its.
    const int nErrno = errno;
    if (rc != MOSQ_ERR_SUCCESS) {
        m_attempts.started();
        m_attempts.failed(rc, nErrno);
    }
    return rc;
}

void Core::noteLoopEnd(int rc)
{
    if (rc != MOSQ_ERR_SUCCESS && !m_attempts.up()) {
        m_attempts.failed(rc);
    }
}

int Core::disconnectCode(int rc)
{
    const int nAttemptEnd = m_nAttemptEnd.exchange(kNoAttemptEnd);
    return nAttemptEnd != kNoAttemptEnd ? nAttemptEnd : rc;
}

}  // namespace kelmosquitto::detail
