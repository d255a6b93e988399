#include "KelMosquitto.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kUserProperty = MQTT_PROP_USER_PROPERTY;  // 38
constexpr int32_t kFallbackReconnectDelay = 15;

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
    return client;
}

void dispatchConnect(mosquitto*, void* userdata, int rc, int flags,
                     const mosquitto_property* props)
{
    KelMosquitto* client = clientOfEvent(userdata);
    client->m_bConnected.exchange(true);
    client->resubscribeAll();
    client->onConnect(rc, flags, props);
}

void dispatchDisconnect(mosquitto*, void* userdata, int rc, const mosquitto_property* props)
{
    KelMosquitto* client = clientOfEvent(userdata);
    client->m_bActive.exchange(false);
    client->m_bConnected.exchange(false);
    client->onDisconnect(rc, props);
}

void dispatchPublish(mosquitto*, void* userdata, int mid, int reasonCode,
                     const mosquitto_property* props)
{
    clientOfEvent(userdata)->onPublish(mid, reasonCode, props);
}

void dispatchMessage(mosquitto*, void* userdata, const mosquitto_message* message,
                     const mosquitto_property* props)
{
    clientOfEvent(userdata)->onMessage(message, props);
}

void dispatchSubscribe(mosquitto*, void* userdata, int mid, int qosCount,
                       const int* grantedQos, const mosquitto_property* props)
{
    clientOfEvent(userdata)->onSubscribe(mid, qosCount, grantedQos, props);
}

void dispatchUnsubscribe(mosquitto*, void* userdata, int mid, const mosquitto_property* props)
{
    clientOfEvent(userdata)->onUnsubscribe(mid, props);
}

void dispatchLog(mosquitto*, void* userdata, int level, const char* str)
{
    clientOf(userdata)->onLog(level, str);
}

// Frees the copies that mosquitto_property_read_string_pair hands out.
struct LibraryString {
    char* text = nullptr;
    ~LibraryString() { std::free(text); }
    std::string str() const { return text ? std::string(text) : std::string(); }
};

}  // namespace

KelMosquitto::KelMosquitto() = default;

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
    if (m_mosq != nullptr) {
        mosquitto_destroy(m_mosq);
        m_mosq = nullptr;
    }
}

void KelMosquitto::create(const std::string& clientId)
{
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
    return mosquitto_tls_set(m_mosq, caFile.c_str(), nullptr, emptyToNull(certFile),
                             emptyToNull(keyFile), passwordCallback);
}

void KelMosquitto::setUserPassword(const std::string& user, const std::string& password)
{
    mosquitto_username_pw_set(m_mosq, emptyToNull(user), emptyToNull(password));
}

int KelMosquitto::setReconnectDelay(unsigned int delay, unsigned int delayMax,
                                    bool exponentialBackoff)
{
    const int rc = mosquitto_reconnect_delay_set(m_mosq, delay, delayMax, exponentialBackoff);
    if (rc == MOSQ_ERR_SUCCESS) {
        // The library stores a delay of 0 as 1.
        m_nReconnectDelay.store(delay == 0 ? 1 : static_cast<int32_t>(delay));
    }
    return rc;
}

int KelMosquitto::connect(const std::string& host, int32_t port, int32_t keepalive,
                          const std::string& bindAddress)
{
    // mosquitto_connect_bind_v5 dereferences a null handle, unlike the others.
    const int rc = m_mosq == nullptr
                       ? MOSQ_ERR_INVAL
                       : mosquitto_connect_bind_v5(m_mosq, host.c_str(), port, keepalive,
                                                   emptyToNull(bindAddress), nullptr);
    // The library keeps the keep-alive once it has accepted the arguments,
    // even when the network connect itself fails.
    const bool accepted = m_mosq != nullptr && port >= 0 && port <= UINT16_MAX &&
                          (keepalive == 0 || (keepalive >= 5 && keepalive <= UINT16_MAX));
    if (accepted) {
        m_nKeepalive.store(keepalive);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        m_bActive.exchange(false);
        onDisconnect(rc, nullptr);
    }
    return rc;
}

int KelMosquitto::disconnect()
{
    m_bActive.exchange(true);
    clearSubscriptions();
    return mosquitto_disconnect_v5(m_mosq, 0, nullptr);
}

int KelMosquitto::reconnect()
{
    m_bActive.exchange(true);
    return mosquitto_reconnect(m_mosq);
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

void KelMosquitto::addSubscription(int32_t mid, const std::string& topic)
{
    SubscriptionRecord record;
    record.mid = mid;
    record.topic = topic;
    record.qos = 1;
    record.options = 0;
    record.props = nullptr;
    mosquitto_property_copy_all(&record.props, nullptr);

    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_subscriptions.push_back(std::move(record));
}

void KelMosquitto::clearSubscriptions()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (SubscriptionRecord& record : m_subscriptions) {
        mosquitto_property_free_all(&record.props);
    }
    m_subscriptions.clear();
}

void KelMosquitto::resubscribeAll()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (SubscriptionRecord& record : m_subscriptions) {
        mosquitto_subscribe_v5(m_mosq, &record.mid, record.topic.c_str(), record.qos,
                               record.options, record.props);
    }
}

void KelMosquitto::dropUnheardLog()
{
    if (m_bLogUnheard.load(std::memory_order_relaxed) && m_bLogUnheard.exchange(false)) {
        mosquitto_log_callback_set(m_mosq, nullptr);
    }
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
