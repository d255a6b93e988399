#pragma once

#include "ClientWatch.h"
#include "ConnectAttempts.h"
#include "DisconnectBound.h"
#include "HandlerFailure.h"
#include "LibraryUse.h"
#include "LinkProbe.h"
#include "LoopBinding.h"
#include "OrderlyClose.h"
#include "PendingOperations.h"
#include "Registry.h"
#include "UnreadAcknowledgements.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <list>
#include <mutex>

class KelMosquitto;

namespace kelmosquitto::detail {

// All that a KelMosquitto keeps beyond the members its users reach: one
// part per concern, and the few values that the dispatch, the wrapper's
// calls and a bound DrainingLoop share. Owned by the wrapper, made with it.
struct Core {
    Core(KelMosquitto& client, std::list<SubscriptionRecord>& records,
         std::recursive_mutex& registryMutex);

    // Keeps the exception that a handler is throwing (from a catch block)
    // and ends the loop: a bound DrainingLoop returns from run() and
    // rethrows it; the library's loops get the report and a DISCONNECT,
    // at once or, inside the log callback, with the next other event.
    void keepHandlerException(const char* handler, bool bInsideLog) noexcept;
    // That report and DISCONNECT.
    void endLoopAfterFailure() noexcept;

    // The log callback off once the default onLog has run while a
    // connection is up; on again for an attempt, whose error lines tell why
    // it fails. Never from inside the log callback.
    void dropUnheardLog();
    void logOnForAttempt();

    // What a loop tells of its attempts: a reconnect's code (returned), and
    // the code it ended with.
    int noteReconnect(int rc);
    void noteLoopEnd(int rc);
    // The code that a DrainingLoop gave the attempt it ended, once; else rc.
    int disconnectCode(int rc);

    KelMosquitto& m_client;
    // The library's initialisation, while the client has a handle.
    LibraryUse m_library;
    Registry m_registry;
    PendingOperations m_operations;
    LinkProbe m_probe;  // a DrainingLoop's dead-link watch
    ConnectAttempts m_attempts;
    HandlerFailure m_handlerFailure;
    // The socket of the connection that disconnect() ends, held until the
    // broker has read the DISCONNECT.
    OrderlyClose m_closing;
    LoopBinding m_binding{m_closing};
    DisconnectBound m_disconnectBound{*this};
    UnreadAcknowledgements m_unreadAcknowledgements;  // the loop's thread only
    ClientWatch m_watch;  // an attached outbox
    // The socket of the attempt or connection at hand (socketidentity::of),
    // noted where no other thread can close it: at the library's "sending
    // CONNECT", on the thread that connects, and at the CONNACK.
    std::atomic<uint64_t> m_nSocketIdentity{0};

    // Set-up, as the library holds it.
    bool m_bPersistentSession = false;  // a fixed client id was given to create()
    std::atomic<int32_t> m_nKeepalive{60};      // the library's default
    std::atomic<int32_t> m_nReconnectDelay{1};  // the library's default
    std::atomic<uint32_t> m_nReconnectDelayMax{1};
    std::atomic<bool> m_bExponentialBackoff{false};
    std::atomic<int> m_nProtocol{MQTT_PROTOCOL_V311};
    // The version the library's handle is set to: setProtocol's, or the one
    // a DrainingLoop's fallback chose for its attempt.
    std::atomic<int> m_nLibraryProtocol{MQTT_PROTOCOL_V311};
    std::atomic<uint32_t> m_nSessionExpiry{UINT32_MAX};  // never expires
    std::atomic<bool> m_bTcpNoDelay{false};              // the library's default

    // The connection.
    std::atomic<int> m_nConnackRc{-1};  // of the last CONNACK; -1 before any
    std::atomic<int> m_nConnackFlags{0};
    static constexpr int kNoAttemptEnd = INT32_MIN;
    std::atomic<int> m_nAttemptEnd{kNoAttemptEnd};  // see disconnectCode()
    std::atomic<int> m_nDisconnectCode{0};  // rc of the latest disconnect callback
    // Set by disconnect(), cleared by connect() and reconnect(): tells a
    // DrainingLoop that a closed socket is the program's wish.
    std::atomic<bool> m_bDisconnectRequested{false};
    // Held by publish() and by a DrainingLoop while it starts a connection
    // attempt: libmosquitto 2.0.11 gives the new socket to the handle before
    // it queues CONNECT, and a PUBLISH queued between the two goes first,
    // which the broker takes for a protocol error.
    std::recursive_mutex m_attemptMutex;

    // The socket last reported as past the library's select (SelectLimit).
    std::atomic<int> m_nSelectLimitReported{-1};

    // The default onLog ran: no one listens to the log.
    std::atomic<bool> m_bLogUnheard{false};
    std::atomic<bool> m_bLogOff{false};
};

}  // namespace kelmosquitto::detail
