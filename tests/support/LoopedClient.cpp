/*
 * Gives tests one start and stop for three ways of running a client's network loop. The kind
 * chosen at construction decides the client's class and whether a DrainingLoop exists, and start()
 * and stop() switch on it again. The draining loop runs in a std::async task whose future carries
 * its result.
 */
#include "LoopedClient.h"

#include <kelmosquitto/MyKelMosquitto.h>

namespace testsupport {

const char* loopName(LoopKind kind)
{
    switch (kind) {
    case LoopKind::Library:
        return "LibraryLoop";
    case LoopKind::Thread:
        return "LoopThread";
    case LoopKind::Draining:
        return "DrainingLoop";
    }
    return "?";
}

void PrintTo(LoopKind kind, std::ostream* os)
{
    *os << loopName(kind);
}

LoopedClient::LoopedClient(LoopKind kind, const std::string& clientId) : m_kind(kind)
{
    if (kind == LoopKind::Thread) {
        m_pClient = std::make_unique<MyKelMosquitto>();
    } else {
        m_pClient = std::make_unique<KelMosquitto>();
    }
    m_pClient->create(clientId);
    if (kind == LoopKind::Draining) {
        m_pDraining = std::make_unique<DrainingLoop>(*m_pClient);
    }
}

LoopedClient::~LoopedClient()
{
    stop();
}

void LoopedClient::start()
{
    m_bStarted = true;
    switch (m_kind) {
    case LoopKind::Library:
        mosquitto_loop_start(m_pClient->m_mosq);
        break;
    case LoopKind::Thread:
        // The cast is valid because the constructor makes a MyKelMosquitto for this kind.
        static_cast<MyKelMosquitto&>(*m_pClient).startThread();
        break;
    case LoopKind::Draining:
        m_drained = std::async(std::launch::async, [this] { return m_pDraining->run(); });
        break;
    }
}

void LoopedClient::stop()
{
    if (!m_bStarted) {
        return;
    }
    // Cleared first, so the destructor's call does nothing after an explicit stop().
    m_bStarted = false;
    switch (m_kind) {
    case LoopKind::Library:
        // The disconnect ends the library's thread (also while it waits to
        // reconnect); cancelling it could leave a library mutex locked.
        mosquitto_disconnect(m_pClient->m_mosq);
        mosquitto_loop_stop(m_pClient->m_mosq, false);
        break;
    case LoopKind::Thread:
        static_cast<MyKelMosquitto&>(*m_pClient).exitThread();
        break;
    case LoopKind::Draining:
        m_pDraining->stop();
        if (m_drained.valid()) {
            // Uses wait() and not get(), so drainingResult() can still fetch the value after a
            // stop.
            m_drained.wait();
        }
        break;
    }
}

std::optional<int> LoopedClient::drainingResult(Clock::duration timeout)
{
    if (!m_drained.valid() || m_drained.wait_for(timeout) != std::future_status::ready) {
        return std::nullopt;
    }
    // get() empties the future: the result is handed out once, and later calls return none.
    return m_drained.get();
}

}  // namespace testsupport
