#include "Dispatch.h"

#include "Access.h"
#include "LogScope.h"
#include "SocketIdentity.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kelmosquitto::detail {

namespace {

// Before every event but a log line, as a handler: outside the log
// callback the wrapper may turn an unheard log callback off, and report a
// throw of onLog that it could not report inside it.
void beforeEvent(Core& core)
{
    core.dropUnheardLog();
    if (core.m_handlerFailure.takeUnreported()) {
        core.endLoopAfterFailure();
    }
}

KelMosquitto& clientOf(void* userdata)
{
    return *static_cast<KelMosquitto*>(userdata);
}

// What the end of a connection means for the pending operations and the
// connect attempts; nErrno is that of the library call that failed, right
// before its callback.
void connectionEnded(Core& core, int rc, int nErrno)
{
    if (core.m_bDisconnectRequested.load()) {
        core.m_operations.disconnected("disconnect() came before the broker's answer");
        core.m_attempts.disconnected(rc);
    } else if (core.m_attempts.up()) {
        core.m_attempts.lost(rc);
        core.m_operations.connectionLost(rc);
    } else {
        core.m_attempts.failed(rc, nErrno);
        core.m_operations.connectionLost(rc);
    }
    core.logOnForAttempt();
}

// After the DISCONNECT of disconnect() (rc 0) on a connection that the
// broker had accepted, waits until the broker has read it to the end.
// Before the broker's CONNACK nothing of a session is in flight: a peer that
// never answered is not waited for. Otherwise the held socket goes at once.
void closeInOrder(Core& core, int rc, bool bWasConnected)
{
    if (rc == MOSQ_ERR_SUCCESS && bWasConnected) {
        // Within the disconnect's own bound, which began at the call.
        core.m_closing.finish(core.m_disconnectBound.left());
    } else {
        core.m_closing.release();
    }
    core.m_disconnectBound.clear();
}

// What a log line tells the connect attempts.
void noteLogLine(Core& core, int level, const char* str)
{
    if (level == MOSQ_LOG_ERR) {
        core.m_attempts.logError(str);
    } else if (level == MOSQ_LOG_DEBUG && !core.m_client.m_bConnected.load() &&
               std::strstr(str, " sending CONNECT") != nullptr) {
        // On the thread that connects, in the middle of its connect.
        core.m_nSocketIdentity.store(socketidentity::of(core.m_client.m_mosq));
        core.m_attempts.connectSent();
    }
}

// Under the library's loops, which read whatever comes: a broker that reads
// none of the PUBACKs queued for its flood would grow the client without
// bound. In the callback, on the loop's thread, the library cannot close the
// socket meanwhile; shut down, it ends at the loop's next read, and the loop
// reconnects.
void endIfAcknowledgementsUnread(Core& core)
{
    mosquitto* mosq = core.m_client.m_mosq;
    if (!core.m_unreadAcknowledgements.received(mosq)) {
        return;
    }
    const int sock = mosquitto_socket(mosq);
    if (sock >= 0) {
        shutdown(sock, SHUT_RDWR);
    }
    const std::string line = "the broker has read none of the acknowledgements of the last " +
                             std::to_string(UnreadAcknowledgements::kBound) +
                             " messages: the connection is closed, as they would fill the "
                             "memory; the messages not acknowledged come again";
    dispatch::guard(core, "onLog", false, [&] { core.m_client.onLog(MOSQ_LOG_ERR, line.c_str()); });
}

void onConnect(mosquitto*, void* userdata, int rc, int flags, const mosquitto_property* props)
{
    KelMosquitto& client = clientOf(userdata);
    const HandlerScope scope;
    Core& core = Access::core(client);
    beforeEvent(core);
    core.m_nConnackFlags.store(flags);
    core.m_nConnackRc.store(rc);
    core.m_nSocketIdentity.store(socketidentity::of(client.m_mosq));
    core.m_unreadAcknowledgements.reset();
    // A probe of an earlier connection is never answered, and its mid may
    // come round again for an unsubscribe of the program's.
    core.m_probe.forget();
    client.m_bConnected.exchange(true);
    if (rc == 0) {
        core.m_watch.connackAccepted();
    }
    dispatch::guard(core, "onConnect", false, [&] {
        client.resubscribeAll();
        core.m_attempts.connack(rc);
        client.onConnect(rc, flags, props);
    });
}

void onDisconnect(mosquitto*, void* userdata, int rc, const mosquitto_property* props)
{
    KelMosquitto& client = clientOf(userdata);
    const HandlerScope scope;
    Core& core = Access::core(client);
    beforeEvent(core);
    client.m_bActive.exchange(false);
    const bool bWasConnected = client.m_bConnected.exchange(false);
    const int nCode = core.disconnectCode(rc);
    closeInOrder(core, nCode, bWasConnected);
    core.m_nDisconnectCode.store(nCode);
    // Before the guard: errno is still that of the call that failed.
    const int nErrno = errno;
    dispatch::guard(core, "onDisconnect", false, [&] {
        connectionEnded(core, nCode, nErrno);
        client.onDisconnect(nCode, props);
    });
}

void onPublish(mosquitto*, void* userdata, int mid, int reasonCode, const mosquitto_property* props)
{
    KelMosquitto& client = clientOf(userdata);
    Core& core = Access::core(client);
    dispatch::guard(core, "onPublish", false, [&] {
        beforeEvent(core);
        core.m_operations.publishAcknowledged(mid, reasonCode);
        client.onPublish(mid, reasonCode, props);
    });
}

void onMessage(mosquitto*, void* userdata, const mosquitto_message* message,
               const mosquitto_property* props)
{
    KelMosquitto& client = clientOf(userdata);
    Core& core = Access::core(client);
    dispatch::guard(core, "onMessage", false, [&] {
        beforeEvent(core);
        client.onMessage(message, props);
    });
    if (message != nullptr && message->qos == 1 && !core.m_binding.bound()) {
        endIfAcknowledgementsUnread(core);
    }
}

void onSubscribe(mosquitto*, void* userdata, int mid, int qosCount, const int* grantedQos,
                 const mosquitto_property* props)
{
    KelMosquitto& client = clientOf(userdata);
    Core& core = Access::core(client);
    dispatch::guard(core, "onSubscribe", false, [&] {
        beforeEvent(core);
        core.m_operations.subscribeAcknowledged(mid, qosCount, grantedQos);
        client.onSubscribe(mid, qosCount, grantedQos, props);
    });
}

void onUnsubscribe(mosquitto*, void* userdata, int mid, const mosquitto_property* props)
{
    KelMosquitto& client = clientOf(userdata);
    Core& core = Access::core(client);
    dispatch::guard(core, "onUnsubscribe", false, [&] {
        beforeEvent(core);
        // The dead-link watch's probe is no operation of the program's.
        if (core.m_probe.answered(mid)) {
            return;
        }
        core.m_operations.unsubscribeAcknowledged(mid);
        client.onUnsubscribe(mid, props);
    });
}

void onLog(mosquitto*, void* userdata, int level, const char* str)
{
    const LogScope inside;
    KelMosquitto& client = clientOf(userdata);
    Core& core = Access::core(client);
    dispatch::guard(core, "onLog", true, [&] {
        noteLogLine(core, level, str);
        client.onLog(level, str);
    });
}

}  // namespace

namespace dispatch {

void registerCallbacks(mosquitto* mosq)
{
    mosquitto_connect_v5_callback_set(mosq, onConnect);
    mosquitto_disconnect_v5_callback_set(mosq, onDisconnect);
    mosquitto_publish_v5_callback_set(mosq, onPublish);
    mosquitto_message_v5_callback_set(mosq, onMessage);
    mosquitto_subscribe_v5_callback_set(mosq, onSubscribe);
    mosquitto_unsubscribe_v5_callback_set(mosq, onUnsubscribe);
    mosquitto_log_callback_set(mosq, onLog);
}

void logCallbackOn(mosquitto* mosq)
{
    mosquitto_log_callback_set(mosq, onLog);
}

}  // namespace dispatch

}  // namespace kelmosquitto::detail
