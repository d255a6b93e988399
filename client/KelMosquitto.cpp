#include <kelmosquitto/KelMosquitto.h>

#include <kelmosquitto/TlsFileCheck.h>
#include "DispatchAccess.h"
#include "SendableCopy.h"

#include "ConnectAttempts.h"
#include "HandlerScope.h"
#include "PendingOperations.h"

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <unistd.h>

// The dispatch's share in outcomes: what each event tells the pending
// operations and the connect attempts.
class OutcomeDispatch {
public:
    static void connected(KelMosquitto& client, int rc) { client.m_pAttempts->connack(rc); }
    // nErrno: the library calls back right after the call that failed.
    static void disconnected(KelMosquitto& client, int rc, int nErrno)
    {
        if (client.m_bDisconnectRequested.load()) {
            client.m_pOperations->failAll(Outcome::Cause::Disconnected, MOSQ_ERR_NO_CONN,
                                          "disconnect() came before the broker's answer");
            client.m_pAttempts->disconnected(rc);
        } else if (client.m_pAttempts->up()) {
            client.m_pAttempts->lost(rc);
            client.m_pOperations->connectionLost(rc);
        } else {
            client.m_pAttempts->failed(rc, nErrno);
            client.m_pOperations->connectionLost(rc);
        }
        client.logOnForAttempt();
    }
    static PendingOperations& operations(KelMosquitto& client) { return *client.m_pOperations; }
    static void log(KelMosquitto& client, int level, const char* str)
    {
        if (level == MOSQ_LOG_ERR) {
            client.m_pAttempts->logError(str);
        } else if (level == MOSQ_LOG_DEBUG && !client.m_bConnected.load() &&
                   std::strstr(str, " sending CONNECT") != nullptr) {
            client.m_pAttempts->connectSent();
        }
    }
};

namespace {

constexpr int kUserProperty = MQTT_PROP_USER_PROPERTY;  // 38
constexpr int32_t kFallbackReconnectDelay = 15;
constexpr int32_t kLongestKeepalive = UINT16_MAX;

// How many log callbacks this thread is inside. There the library holds the
// handle's log lock, which the re-issue takes while it holds m_mutex; so a
// registry change made there must not wait for m_mutex.
thread_local int t_nLogCallbacks = 0;

const char* emptyToNull(const std::string& text)
{
    return text.empty() ? nullptr : text.c_str();
}

KelMosquitto* clientOf(void* userdata)
{
    return static_cast<KelMosquitto*>(userdata);
}

// The client of an event other than a log line: outside the log callback the
// wrapper may turn an unheard log callback off.
KelMosquitto* clientOfEvent(void* userdata)
{
    KelMosquitto* client = clientOf(userdata);
    client->dropUnheardLog();
    DispatchAccess::afterDeferredFailure(client);
    return client;
}

void dispatchConnect(mosquitto*, void* userdata, int rc, int flags,
                     const mosquitto_property* props)
{
    const HandlerScope scope;
    KelMosquitto* client = clientOfEvent(userdata);
    client->noteConnack(rc, flags);
    client->m_bConnected.exchange(true);
    DispatchAccess::guard(client, "onConnect", false, [&] {
        client->resubscribeAll();
        OutcomeDispatch::connected(*client, rc);
        client->onConnect(rc, flags, props);
    });
}

void dispatchDisconnect(mosquitto*, void* userdata, int rc, const mosquitto_property* props)
{
    const HandlerScope scope;
    KelMosquitto* client = clientOfEvent(userdata);
    client->m_bActive.exchange(false);
    const bool bWasConnected = client->m_bConnected.exchange(false);
    const int nCode = client->disconnectCode(rc);
    DispatchAccess::closeInOrder(client, nCode, bWasConnected);
    DispatchAccess::noteDisconnect(client, nCode);
    // Before the guard: errno is still that of the call that failed.
    const int nErrno = errno;
    DispatchAccess::guard(client, "onDisconnect", false, [&] {
        OutcomeDispatch::disconnected(*client, nCode, nErrno);
        client->onDisconnect(nCode, props);
    });
}

void dispatchPublish(mosquitto*, void* userdata, int mid, int reasonCode,
                     const mosquitto_property* props)
{
    const HandlerScope scope;
    KelMosquitto* client = clientOfEvent(userdata);
    DispatchAccess::guard(client, "onPublish", false, [&] {
        OutcomeDispatch::operations(*client).publishAcknowledged(mid, reasonCode);
        client->onPublish(mid, reasonCode, props);
    });
}

void dispatchMessage(mosquitto*, void* userdata, const mosquitto_message* message,
                     const mosquitto_property* props)
{
    const HandlerScope scope;
    KelMosquitto* client = clientOfEvent(userdata);
    DispatchAccess::guard(client, "onMessage", false, [&] { client->onMessage(message, props); });
}

void dispatchSubscribe(mosquitto*, void* userdata, int mid, int qosCount,
                       const int* grantedQos, const mosquitto_property* props)
{
    const HandlerScope scope;
    KelMosquitto* client = clientOfEvent(userdata);
    DispatchAccess::guard(client, "onSubscribe", false, [&] {
        OutcomeDispatch::operations(*client).subscribeAcknowledged(mid, qosCount, grantedQos);
        client->onSubscribe(mid, qosCount, grantedQos, props);
    });
}

void dispatchUnsubscribe(mosquitto*, void* userdata, int mid, const mosquitto_property* props)
{
    const HandlerScope scope;
    KelMosquitto* client = clientOfEvent(userdata);
    DispatchAccess::guard(client, "onUnsubscribe", false, [&] {
        OutcomeDispatch::operations(*client).unsubscribeAcknowledged(mid);
        client->onUnsubscribe(mid, props);
    });
}

void dispatchLog(mosquitto*, void* userdata, int level, const char* str)
{
    struct InsideLog {
        InsideLog() { ++t_nLogCallbacks; }
        ~InsideLog() { --t_nLogCallbacks; }
    } inside;
    const HandlerScope scope;
    KelMosquitto* client = clientOf(userdata);
    DispatchAccess::guard(client, "onLog", true, [&] {
        OutcomeDispatch::log(*client, level, str);
        client->onLog(level, str);
    });
}

bool hasZeroByte(const std::string& text)
{
    return text.find('\0') != std::string::npos;
}

// A property list of this code's own, freed at the end of its scope.
struct OwnedProperties {
    mosquitto_property* list = nullptr;
    OwnedProperties() = default;
    OwnedProperties(const OwnedProperties&) = delete;
    OwnedProperties& operator=(const OwnedProperties&) = delete;
    ~OwnedProperties() { mosquitto_property_free_all(&list); }
};

// Frees the copies that mosquitto_property_read_string_pair hands out.
struct LibraryString {
    char* text = nullptr;
    ~LibraryString() { std::free(text); }
    std::string str() const { return text ? std::string(text) : std::string(); }
};

}  // namespace

KelMosquitto::KelMosquitto()
    : m_pOperations(std::make_unique<PendingOperations>()),
      m_pAttempts(std::make_unique<ConnectAttempts>())
{
}

void KelMosquitto::onConnect(int, int, const mosquitto_property*) {}
void KelMosquitto::onDisconnect(int, const mosquitto_property*) {}
void KelMosquitto::onPublish(int, int, const mosquitto_property*) {}
void KelMosquitto::onMessage(const mosquitto_message*, const mosquitto_property*) {}
void KelMosquitto::onSubscribe(int, int, const int*, const mosquitto_property*) {}
void KelMosquitto::onUnsubscribe(int, const mosquitto_property*) {}
void KelMosquitto::onLog(int, const char*)
{
    m_bLogUnheard.store(true);
}

KelMosquitto::~KelMosquitto()
{
    m_pAttempts->joinDeliveries();
    if (m_mosq != nullptr) {
        mosquitto_destroy(m_mosq);
        m_mosq = nullptr;
    }
    // The records own their lists, which nothing can reach once this object
    // is gone.
    for (SubscriptionRecord& record : m_subscriptions) {
        mosquitto_property_free_all(&record.props);
    }
    // After the handle: no loop can answer any more. A destructor cannot
    // hand on what a callback throws.
    try {
        m_pOperations->failAll(Outcome::Cause::Destroyed, MOSQ_ERR_NO_CONN,
                               "the client was destroyed before the broker's answer");
    } catch (...) {
    }
    try {
        m_pAttempts->failAll(Outcome::Cause::Destroyed, MOSQ_ERR_NO_CONN,
                             "the client was destroyed before the broker's answer");
    } catch (...) {
    }
    PendingChange* change = m_pPending.exchange(nullptr);
    while (change != nullptr) {
        PendingChange* next = change->next;
        mosquitto_property_free_all(&change->record.props);
        delete change;
        change = next;
    }
}

void KelMosquitto::create(const std::string& clientId)
{
    if (m_mosq != nullptr) {
        // A second handle would leak the first, and calls already made on it
        // (options, TLS, will) would silently not apply.
        onLog(MOSQ_LOG_ERR, "create: the client has a handle already, nothing changed");
        return;
    }
    const bool cleanSession = clientId.empty();
    errno = 0;
    m_mosq = mosquitto_new(emptyToNull(clientId), cleanSession, this);
    if (m_mosq == nullptr) {
        // Every later library call on a null handle fails with MOSQ_ERR_INVAL,
        // but the callback setters would dereference it.
        onLog(MOSQ_LOG_ERR, errno == ENOMEM ? "create: mosquitto_new failed (out of memory)"
                                            : "create: mosquitto_new failed (invalid client id)");
        return;
    }
    m_bPersistentSession = !cleanSession;
    mosquitto_connect_v5_callback_set(m_mosq, dispatchConnect);
    mosquitto_disconnect_v5_callback_set(m_mosq, dispatchDisconnect);
    mosquitto_publish_v5_callback_set(m_mosq, dispatchPublish);
    mosquitto_message_v5_callback_set(m_mosq, dispatchMessage);
    mosquitto_subscribe_v5_callback_set(m_mosq, dispatchSubscribe);
    mosquitto_unsubscribe_v5_callback_set(m_mosq, dispatchUnsubscribe);
    mosquitto_log_callback_set(m_mosq, dispatchLog);
}

int KelMosquitto::setTls(const std::string& caFile, const std::string& certFile,
                         const std::string& keyFile, const std::string& keyPassword)
{
    m_strKeyPassword = keyPassword;
    const auto unusable = [](const std::string& path, tlsfile::Role role) {
        return !path.empty() && tlsfile::check(path, role) != tlsfile::Problem::None;
    };
    const bool bUnusable = unusable(caFile, tlsfile::Role::CaCertificates) ||
                           unusable(certFile, tlsfile::Role::Certificate) ||
                           unusable(keyFile, tlsfile::Role::PrivateKey);
    const int rc = bUnusable ? MOSQ_ERR_INVAL
                             : mosquitto_tls_set(m_mosq, caFile.c_str(), nullptr,
                                                 emptyToNull(certFile), emptyToNull(keyFile),
                                                 passwordCallback);
    m_pAttempts->setClientCertificate(rc == MOSQ_ERR_SUCCESS && !certFile.empty());
    if (rc != MOSQ_ERR_SUCCESS && m_mosq != nullptr) {
        // The library drops its CA setting, and so TLS, before it finds that
        // "" cannot be opened; an earlier setTls must not stay in force.
        mosquitto_tls_set(m_mosq, "", nullptr, nullptr, nullptr, nullptr);
    }
    return rc;
}

int KelMosquitto::setUserPassword(const std::string& user, const std::string& password)
{
    // The library checks the user name's length, not the password's, whose
    // field in CONNECT has 16 bits too: the broker would drop every CONNECT.
    if (hasZeroByte(user) || hasZeroByte(password) || password.size() > UINT16_MAX) {
        // Cut at the zero byte, they would log in as someone else; drop what
        // was set, as the library does for the values it refuses.
        mosquitto_username_pw_set(m_mosq, nullptr, nullptr);
        return MOSQ_ERR_INVAL;
    }
    return mosquitto_username_pw_set(m_mosq, emptyToNull(user), emptyToNull(password));
}

int KelMosquitto::setReconnectDelay(unsigned int delay, unsigned int delayMax,
                                    bool exponentialBackoff)
{
    // The library takes any unsigned delay, and 4294967295 s waits as forever
    // as 2147483647 s does; clamped alike, both keep their order and the
    // library holds what is recorded here.
    const auto clamp = [](unsigned int seconds) {
        return seconds > static_cast<unsigned int>(INT32_MAX) ? static_cast<unsigned int>(INT32_MAX)
                                                               : seconds;
    };
    // The library turns a delay of 0 into 1 but then waits the smaller of
    // delay and delayMax: 0 for (0, 0), a loop that never sleeps.
    delay = clamp(delay == 0 ? 1 : delay);
    delayMax = clamp(delayMax < delay ? delay : delayMax);
    const int rc = mosquitto_reconnect_delay_set(m_mosq, delay, delayMax, exponentialBackoff);
    if (rc == MOSQ_ERR_SUCCESS) {
        m_nReconnectDelay.store(static_cast<int32_t>(delay));
        m_nReconnectDelayMax.store(delayMax);
        m_bExponentialBackoff.store(exponentialBackoff);
    }
    return rc;
}

int KelMosquitto::connect(const std::string& host, int32_t port, int32_t keepalive,
                          const std::string& bindAddress)
{
    return connect(host, port, keepalive, bindAddress, nullptr);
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
        hasZeroByte(host) || hasZeroByte(bindAddress) ? MOSQ_ERR_INVAL
        : props == nullptr ? MOSQ_ERR_SUCCESS
                           : mosquitto_property_check_all(CMD_CONNECT, props);
    m_bDisconnectRequested.store(false);
    m_closing.release();  // a DISCONNECT that never went out
    m_pAttempts->started();
    logOnForAttempt();
    // mosquitto_connect_bind_v5 dereferences a null handle, unlike the others.
    errno = 0;
    const int rc = m_mosq == nullptr                    ? MOSQ_ERR_INVAL
                   : nArgumentsCheck != MOSQ_ERR_SUCCESS ? nArgumentsCheck
                       : connectWithSession(host, port, nLibraryKeepalive, bindAddress, props);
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
        m_nKeepalive.store(nLibraryKeepalive);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        m_pAttempts->failed(rc, nErrno);
        m_bActive.exchange(false);
        onDisconnect(rc, nullptr);
    }
    return rc;
}

int KelMosquitto::connectWithSession(const std::string& host, int32_t port, int32_t keepalive,
                                     const std::string& bindAddress,
                                     const mosquitto_property* props)
{
    const char* bind = emptyToNull(bindAddress);
    uint32_t nCallerExpiry = 0;
    const bool bCallerExpiry = props != nullptr &&
        mosquitto_property_read_int32(props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, &nCallerExpiry,
                                      false) != nullptr;
    if (!m_bPersistentSession || bCallerExpiry) {
        return mosquitto_connect_bind_v5(m_mosq, host.c_str(), port, keepalive, bind, props);
    }
    OwnedProperties withExpiry;
    int rc = mosquitto_property_copy_all(&withExpiry.list, props);
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_property_add_int32(&withExpiry.list, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                          m_nSessionExpiry.load());
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        return rc;
    }
    rc = mosquitto_connect_bind_v5(m_mosq, host.c_str(), port, keepalive, bind, withExpiry.list);
    // Outside MQTT 5 the library refuses CONNECT properties before it opens
    // a socket; there the clean-session flag alone keeps the session.
    if (rc == MOSQ_ERR_NOT_SUPPORTED && props == nullptr) {
        rc = mosquitto_connect_bind_v5(m_mosq, host.c_str(), port, keepalive, bind, nullptr);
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
    m_bActive.exchange(true);
    m_bDisconnectRequested.store(true);
    // Taken before the library can write the DISCONNECT and close. A socket
    // that changed meanwhile (a reconnect on the loop's thread) is not kept:
    // the held one must be the library's.
    const int sock = mosquitto_socket(m_mosq);
    if (m_closing.hold(sock) && mosquitto_socket(m_mosq) != sock) {
        m_closing.release();
    }
    const int rc = mosquitto_disconnect_v5(m_mosq, 0, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        m_closing.release();
        // No DISCONNECT goes out, so no callback ends what is pending.
        m_pOperations->failAll(Outcome::Cause::Disconnected, MOSQ_ERR_NO_CONN,
                               "disconnect() came before the broker's answer");
        m_pAttempts->disconnected(rc);
    }
    // Also without a connection: a loop waiting to reconnect ends.
    wakeLoop();
    return rc;
}

int KelMosquitto::reconnect()
{
    m_bActive.exchange(true);
    m_bDisconnectRequested.store(false);
    m_closing.release();
    logOnForAttempt();
    return noteReconnect(mosquitto_reconnect(m_mosq));
}

int KelMosquitto::publish(const std::string& topic, std::string_view payload, int qos,
                          bool retain, const mosquitto_property* props, int* mid)
{
    return publishWithOutcome(topic, payload, qos, retain, props, OnOutcome(), mid);
}

int KelMosquitto::publishWithOutcome(const std::string& topic, std::string_view payload, int qos,
                                     bool retain, const mosquitto_property* props,
                                     OnOutcome onOutcome, int* mid)
{
    return publishList(topic, payload, qos, retain, props, false, std::move(onOutcome), mid);
}

int KelMosquitto::publishList(const std::string& topic, std::string_view payload, int qos,
                              bool retain, const mosquitto_property* props, bool bSendable,
                              OnOutcome onOutcome, int* mid)
{
    const int nArguments = hasZeroByte(topic)                                     ? MOSQ_ERR_INVAL
                           : payload.size() > static_cast<std::size_t>(INT_MAX) ? MOSQ_ERR_PAYLOAD_SIZE
                                                                                : MOSQ_ERR_SUCCESS;
    if (nArguments != MOSQ_ERR_SUCCESS) {
        return failNow(nArguments, onOutcome);
    }
    // Only a broker's PUBLISH carries one; the library sends a client's, and
    // the broker ends the connection for it.
    uint32_t nIdentifier = 0;
    if (mosquitto_property_read_varint(props, MQTT_PROP_SUBSCRIPTION_IDENTIFIER, &nIdentifier,
                                       false) != nullptr) {
        return failNow(MOSQ_ERR_PROTOCOL, onOutcome);
    }
    // A list that the library's adders did not build (one a handler
    // received, say) would go out with its first property alone.
    OwnedProperties sendable;
    const int rcCopy = bSendable ? MOSQ_ERR_SUCCESS : sendableCopy(&sendable.list, props);
    if (rcCopy != MOSQ_ERR_SUCCESS) {
        return failNow(rcCopy, onOutcome);
    }
    const mosquitto_property* outgoing = bSendable ? props : sendable.list;
    const std::size_t bytes = topic.size() + payload.size();
    Outcome refusal;
    if (!m_pOperations->reserve(bytes, static_cast<bool>(onOutcome), refusal)) {
        if (onOutcome) {
            onOutcome(refusal);
        }
        return MOSQ_ERR_NOMEM;
    }
    int nMid = 0;
    int rc = MOSQ_ERR_SUCCESS;
    {
        const std::lock_guard<std::recursive_mutex> lock(m_attemptMutex);
        rc = mosquitto_publish_v5(m_mosq, &nMid, topic.c_str(), static_cast<int>(payload.size()),
                                  payload.data(), qos, retain, outgoing);
    }
    if (mid != nullptr && (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN)) {
        *mid = nMid;
    }
    const bool queued = rc == MOSQ_ERR_SUCCESS || (rc == MOSQ_ERR_NO_CONN && qos > 0);
    m_pOperations->settlePublish(rc, queued, qos, nMid, bytes, std::move(onOutcome));
    if (rc == MOSQ_ERR_SUCCESS) {
        wakeLoop();
    }
    return rc;
}

int KelMosquitto::subscribeWithOutcome(const std::string& topic, int qos, int options,
                                       const mosquitto_property* props, OnOutcome onOutcome,
                                       int* mid)
{
    // As for publish: the library sends a list its adders did not build
    // with its first property alone.
    OwnedProperties sendable;
    const int rcCopy = sendableCopy(&sendable.list, props);
    if (rcCopy != MOSQ_ERR_SUCCESS) {
        return failNow(rcCopy, onOutcome);
    }
    return trackedCall(topic, std::move(onOutcome), mid, [&](int* nMid) {
        return mosquitto_subscribe_v5(m_mosq, nMid, topic.c_str(), qos, options, sendable.list);
    });
}

int KelMosquitto::unsubscribeWithOutcome(const std::string& topic,
                                         const mosquitto_property* props, OnOutcome onOutcome,
                                         int* mid)
{
    OwnedProperties sendable;
    const int rcCopy = sendableCopy(&sendable.list, props);
    if (rcCopy != MOSQ_ERR_SUCCESS) {
        return failNow(rcCopy, onOutcome);
    }
    return trackedCall(topic, std::move(onOutcome), mid, [&](int* nMid) {
        return mosquitto_unsubscribe_v5(m_mosq, nMid, topic.c_str(), sendable.list);
    });
}

int KelMosquitto::trackedCall(const std::string& topic, OnOutcome onOutcome, int* mid,
                              const std::function<int(int*)>& call)
{
    if (hasZeroByte(topic)) {
        return failNow(MOSQ_ERR_INVAL, onOutcome);
    }
    int nMid = 0;
    m_pOperations->begin();
    const int rc = call(&nMid);
    if (mid != nullptr && rc == MOSQ_ERR_SUCCESS) {
        *mid = nMid;
    }
    m_pOperations->settle(rc, nMid, std::move(onOutcome));
    if (rc == MOSQ_ERR_SUCCESS) {
        wakeLoop();
    }
    return rc;
}

int KelMosquitto::connectWithOutcome(const std::string& host, int32_t port, int32_t keepalive,
                                     const std::string& bindAddress,
                                     const mosquitto_property* props, OnOutcome onOutcome)
{
    // connect() ends the attempt itself when it fails.
    m_pAttempts->addConnectCallback(std::move(onOutcome));
    return connect(host, port, keepalive, bindAddress, props);
}

int KelMosquitto::disconnectWithOutcome(OnOutcome onOutcome)
{
    m_pAttempts->addDisconnectCallback(std::move(onOutcome));
    return disconnect();
}

Outcome KelMosquitto::waitConnected(std::chrono::milliseconds timeout)
{
    return m_pAttempts->waitConnected(timeout);
}

int KelMosquitto::setQueueLimit(const QueueLimit& limit)
{
    return m_pOperations->setLimit(limit);
}

QueueLimit KelMosquitto::queueLimit() const
{
    return m_pOperations->limit();
}

std::size_t KelMosquitto::heldMessages() const
{
    return m_pOperations->heldMessages();
}

int KelMosquitto::failNow(int rc, const OnOutcome& onOutcome)
{
    if (onOutcome) {
        Outcome outcome;
        outcome.code = rc;
        outcome.reason = mosquitto_strerror(rc);
        onOutcome(outcome);
    }
    return rc;
}

int KelMosquitto::noteReconnect(int rc)
{
    // Right after the library's call: errno is still its.
    const int nErrno = errno;
    if (rc != MOSQ_ERR_SUCCESS) {
        m_pAttempts->started();
        m_pAttempts->failed(rc, nErrno);
    }
    return rc;
}

void KelMosquitto::noteLoopEnd(int rc)
{
    if (rc != MOSQ_ERR_SUCCESS && !m_pAttempts->up()) {
        m_pAttempts->failed(rc);
    }
}

bool KelMosquitto::certificateRefused() const
{
    return m_pAttempts->certificateRefused();
}

void KelMosquitto::logOnForAttempt()
{
    if (m_mosq != nullptr && m_bLogOff.exchange(false)) {
        mosquitto_log_callback_set(m_mosq, dispatchLog);
    }
}

int KelMosquitto::setWill(const std::string& topic, std::string_view payload, int qos,
                          bool retain, const mosquitto_property* props)
{
    // libmosquitto 2.0.11 takes any QoS and an empty topic for the will, and
    // then every CONNECT is a protocol error to the broker.
    if (topic.empty() || hasZeroByte(topic) || qos < 0 || qos > 2) {
        return MOSQ_ERR_INVAL;
    }
    if (payload.size() > static_cast<std::size_t>(INT_MAX)) {
        return MOSQ_ERR_PAYLOAD_SIZE;
    }
    const auto length = static_cast<int>(payload.size());
    // The library keeps the list it is given when it accepts it: it gets a copy.
    mosquitto_property* copy = nullptr;
    int rc = mosquitto_property_copy_all(&copy, props);
    if (rc != MOSQ_ERR_SUCCESS) {
        return rc;
    }
    rc = mosquitto_will_set_v5(m_mosq, topic.c_str(), length, payload.data(), qos, retain, copy);
    if (rc == MOSQ_ERR_SUCCESS) {
        return rc;
    }
    mosquitto_property_free_all(&copy);
    if (rc == MOSQ_ERR_NOT_SUPPORTED && props != nullptr) {
        // Not MQTT 5: the will itself still matters more than its properties.
        rc = mosquitto_will_set_v5(m_mosq, topic.c_str(), length, payload.data(), qos, retain,
                                   nullptr);
    }
    return rc;
}

std::string KelMosquitto::getKeyPassword() const
{
    return m_strKeyPassword;
}

int32_t KelMosquitto::reconnectDelay() const
{
    const int32_t delay = m_nReconnectDelay.load();
    if (m_mosq != nullptr && delay != 0) {
        return delay;
    }
    return kFallbackReconnectDelay;
}

uint32_t KelMosquitto::reconnectDelayMax() const
{
    return m_nReconnectDelayMax.load();
}

bool KelMosquitto::exponentialBackoff() const
{
    return m_bExponentialBackoff.load();
}

int32_t KelMosquitto::keepalive() const
{
    return m_nKeepalive.load();
}

std::optional<UserProperty> KelMosquitto::findUserProperty(const mosquitto_property* props,
                                                           const std::string& name)
{
    // Each read returns the matching entry; skipping it on the next read walks
    // the user properties in list order.
    const mosquitto_property* position = props;
    bool skipFirst = false;
    while (position != nullptr) {
        LibraryString entryName;
        LibraryString entryValue;
        position = mosquitto_property_read_string_pair(position, kUserProperty, &entryName.text,
                                                       &entryValue.text, skipFirst);
        if (position == nullptr) {
            break;
        }
        if (entryName.str() == name) {
            return UserProperty{entryName.str(), entryValue.str()};
        }
        skipFirst = true;
    }
    return std::nullopt;
}

namespace {

// The checks of mosquitto_subscribe, made when a record is made: an invalid
// record would only fail, or end the connection, at every re-issue.
int checkFilter(const std::string& topic)
{
    if (topic.empty() || hasZeroByte(topic) ||
        mosquitto_sub_topic_check2(topic.c_str(), topic.size()) != MOSQ_ERR_SUCCESS) {
        return MOSQ_ERR_INVAL;
    }
    if (mosquitto_validate_utf8(topic.c_str(), static_cast<int>(topic.size())) !=
        MOSQ_ERR_SUCCESS) {
        return MOSQ_ERR_MALFORMED_UTF8;
    }
    return MOSQ_ERR_SUCCESS;
}

}  // namespace

int KelMosquitto::addSubscription(int32_t mid, const std::string& topic)
{
    const int rc = checkFilter(topic);
    if (rc != MOSQ_ERR_SUCCESS) {
        return rc;
    }
    auto* change = new PendingChange;
    change->bClear = false;
    change->record.mid = mid;
    change->record.topic = topic;
    change->record.qos = 1;
    change->record.options = 0;
    change->record.props = nullptr;
    mosquitto_property_copy_all(&change->record.props, nullptr);
    post(change);
    return MOSQ_ERR_SUCCESS;
}

int KelMosquitto::addSubscription(const std::string& topic, const SubscriptionOptions& options)
{
    const int rc = checkFilter(topic);
    if (rc != MOSQ_ERR_SUCCESS) {
        return rc;
    }
    if (options.qos < 0 || options.qos > 2 || options.retainHandling < 0 ||
        options.retainHandling > 2) {
        return MOSQ_ERR_INVAL;
    }
    // A property that SUBSCRIBE does not carry would fail every re-issue.
    if (!options.properties.empty()) {
        const int rcProperties = mosquitto_property_check_all(CMD_SUBSCRIBE, options.properties.get());
        if (rcProperties != MOSQ_ERR_SUCCESS) {
            return rcProperties;
        }
    }
    auto change = std::make_unique<PendingChange>();
    change->record.topic = topic;
    change->record.qos = options.qos;
    change->record.options = options.optionBits();
    if (sendableCopy(&change->record.props, options.properties.get()) != MOSQ_ERR_SUCCESS) {
        return MOSQ_ERR_NOMEM;
    }
    post(change.release());
    return MOSQ_ERR_SUCCESS;
}

int KelMosquitto::removeSubscription(const std::string& topic)
{
    // The unsubscribe logs, and the library's log lock is not re-entrant.
    if (t_nLogCallbacks > 0) {
        return MOSQ_ERR_INVAL;
    }
    lockRegistry();
    if (m_nHolds == 1) {
        applyPending();
    }
    bool bFound = false;
    for (const SubscriptionRecord& record : m_subscriptions) {
        bFound = bFound || record.topic == topic;
    }
    if (bFound) {
        auto* change = new PendingChange;
        change->bRemove = true;
        change->record.topic = topic;
        post(change);
    }
    unlockRegistry();
    if (!bFound) {
        return MOSQ_ERR_NOT_FOUND;
    }
    if (!m_bConnected.load()) {
        return MOSQ_ERR_SUCCESS;
    }
    const int rc = mosquitto_unsubscribe_v5(m_mosq, nullptr, topic.c_str(), nullptr);
    if (rc == MOSQ_ERR_SUCCESS) {
        wakeLoop();
    }
    return rc;
}

template <typename Match>
std::optional<RegistryEntry> KelMosquitto::findRecord(Match match) const
{
    // Inside onLog the holder may be waiting for the log lock: never wait.
    if (t_nLogCallbacks > 0) {
        if (!m_mutex.try_lock()) {
            return std::nullopt;
        }
    } else {
        m_mutex.lock();
    }
    std::lock_guard<std::recursive_mutex> lock(m_mutex, std::adopt_lock);
    for (const SubscriptionRecord& record : m_subscriptions) {
        if (match(record)) {
            RegistryEntry entry;
            entry.mid = record.mid;
            entry.topic = record.topic;
            entry.options = SubscriptionOptions::fromBits(record.qos, record.options);
            entry.options.properties = PropertyList::copyOf(record.props);
            return entry;
        }
    }
    return std::nullopt;
}

std::optional<RegistryEntry> KelMosquitto::findSubscription(int32_t mid) const
{
    return findRecord([mid](const SubscriptionRecord& record) { return record.mid == mid; });
}

void KelMosquitto::clearSubscriptions()
{
    auto* change = new PendingChange;
    change->bClear = true;
    post(change);
}

void KelMosquitto::resubscribeAll()
{
    // Each subscribe logs, and the library's log lock is not re-entrant.
    assert(t_nLogCallbacks == 0 && "resubscribeAll called from onLog");
    if (t_nLogCallbacks > 0) {
        return;
    }
    lockRegistry();
    for (SubscriptionRecord& record : m_subscriptions) {
        const int rc = mosquitto_subscribe_v5(m_mosq, &record.mid, record.topic.c_str(),
                                              record.qos, record.options, record.props);
        // Not MQTT 5: the filter at its QoS still matters more than the rest.
        if (rc == MOSQ_ERR_NOT_SUPPORTED) {
            mosquitto_subscribe_v5(m_mosq, &record.mid, record.topic.c_str(), record.qos, 0,
                                   nullptr);
        }
    }
    unlockRegistry();
    wakeLoop();
}

void KelMosquitto::wakeLoop()
{
    // Without a bound loop (the library's own loops) this is one load.
    if (!m_bWakeBound.load(std::memory_order_acquire) ||
        m_loopThread.load() == std::this_thread::get_id()) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_wakeMutex);
    if (m_nWakeFd >= 0) {
        const uint64_t one = 1;
        // A full counter already wakes the loop: the result does not matter.
        if (::write(m_nWakeFd, &one, sizeof one) < 0) {
        }
    }
}

void KelMosquitto::post(PendingChange* change)
{
    PendingChange* head = m_pPending.load();
    do {
        change->next = head;
    } while (!m_pPending.compare_exchange_weak(head, change));
    if (t_nLogCallbacks == 0) {
        lockRegistry();
    } else if (!m_mutex.try_lock()) {
        // The holder applies the change when it lets go.
        return;
    } else {
        ++m_nHolds;
    }
    unlockRegistry();
}

void KelMosquitto::lockRegistry()
{
    m_mutex.lock();
    ++m_nHolds;
}

void KelMosquitto::unlockRegistry()
{
    for (;;) {
        // Only the outermost holder applies changes: an inner hold is a
        // handler inside the re-issue, whose walk must not see the list change.
        if (m_nHolds == 1) {
            applyPending();
        }
        const bool outermost = --m_nHolds == 0;
        m_mutex.unlock();
        // Pairs with the push before try_lock in post(): one of the two sees the other.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        // A change posted by a thread that found the lock taken, after the
        // last look at the pending list, is applied here; if the lock is taken
        // again meanwhile, that holder applies it.
        if (!outermost || m_pPending.load() == nullptr || !m_mutex.try_lock()) {
            return;
        }
        ++m_nHolds;
    }
}

void KelMosquitto::applyPending()
{
    // Newest first on the stack: reverse to apply in the order posted.
    PendingChange* change = m_pPending.exchange(nullptr);
    PendingChange* ordered = nullptr;
    while (change != nullptr) {
        PendingChange* next = change->next;
        change->next = ordered;
        ordered = change;
        change = next;
    }
    while (ordered != nullptr) {
        PendingChange* next = ordered->next;
        if (ordered->bClear) {
            for (SubscriptionRecord& record : m_subscriptions) {
                mosquitto_property_free_all(&record.props);
            }
            m_subscriptions.clear();
        } else if (ordered->bRemove) {
            m_subscriptions.remove_if([&](SubscriptionRecord& record) {
                const bool bMatch = record.topic == ordered->record.topic;
                if (bMatch) {
                    mosquitto_property_free_all(&record.props);
                }
                return bMatch;
            });
        } else {
            m_subscriptions.push_back(std::move(ordered->record));
        }
        delete ordered;
        ordered = next;
    }
}

void KelMosquitto::dropUnheardLog()
{
    // While no connection is up the error lines tell why an attempt fails.
    if (m_bLogUnheard.load(std::memory_order_relaxed) && m_pAttempts->up() &&
        m_bLogUnheard.exchange(false)) {
        mosquitto_log_callback_set(m_mosq, nullptr);
        m_bLogOff.store(true);
    }
}

void KelMosquitto::noteConnack(int rc, int flags)
{
    m_nConnackFlags.store(flags);
    m_nConnackRc.store(rc);
}

int KelMosquitto::disconnectCode(int rc)
{
    const int nAttemptEnd = m_nAttemptEnd.exchange(kNoAttemptEnd);
    return nAttemptEnd != kNoAttemptEnd ? nAttemptEnd : rc;
}

int KelMosquitto::passwordCallback(char* buf, int size, int /*rwflag*/, void* userdata)
{
    const auto* client = static_cast<const KelMosquitto*>(
        mosquitto_userdata(static_cast<mosquitto*>(userdata)));
    const std::string password = client->getKeyPassword();
    const auto length = static_cast<int>(password.size());
    if (size < length) {
        return 0;
    }
    std::strncpy(buf, password.c_str(), password.size());
    return length;
}
