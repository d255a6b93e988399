// The wrapper's set-up: the object's life, the handle, TLS, credentials and
// the settings of the next connect, and what it hands back of them.

#include <kelmosquitto/KelMosquitto.h>

#include <kelmosquitto/TlsFileCheck.h>

#include "detail/Core.h"
#include "detail/Dispatch.h"
#include "detail/LibraryMemory.h"
#include "detail/Text.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

using namespace kelmosquitto;

namespace {

constexpr int kUserProperty = MQTT_PROP_USER_PROPERTY;  // 38
constexpr int32_t kFallbackReconnectDelay = 15;

std::string textOf(const detail::LibraryMemory<char>& text)
{
    return text.get() != nullptr ? std::string(text.get()) : std::string();
}

}  // namespace

KelMosquitto::KelMosquitto()
    : m_pCore(std::make_unique<detail::Core>(*this, m_subscriptions, m_mutex))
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
    m_pCore->m_bLogUnheard.store(true);
}

KelMosquitto::~KelMosquitto()
{
    // First: an attached outbox stops using this client before any of it goes.
    m_pCore->m_watch.clientGone();
    m_pCore->m_attempts.joinDeliveries();
    m_pCore->m_disconnectBound.stopWatching();
    if (m_mosq != nullptr) {
        mosquitto_destroy(m_mosq);
        m_mosq = nullptr;
    }
    m_pCore->m_library.release();
    // After the handle: no loop can answer any more. A destructor cannot
    // hand on what a callback throws. The core then frees the registry.
    try {
        m_pCore->m_operations.failAll(Outcome::Cause::Destroyed, MOSQ_ERR_NO_CONN,
                                      "the client was destroyed before the broker's answer");
    } catch (...) {
    }
    try {
        m_pCore->m_attempts.failAll(Outcome::Cause::Destroyed, MOSQ_ERR_NO_CONN,
                                    "the client was destroyed before the broker's answer");
    } catch (...) {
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
    m_pCore->m_library.acquire();
    errno = 0;
    m_mosq = mosquitto_new(detail::emptyToNull(clientId), cleanSession, this);
    const int nErrno = errno;
    if (m_mosq == nullptr) {
        m_pCore->m_library.release();
        // Every later library call on a null handle fails with MOSQ_ERR_INVAL,
        // but the callback setters would dereference it.
        onLog(MOSQ_LOG_ERR, nErrno == ENOMEM ? "create: mosquitto_new failed (out of memory)"
                                            : "create: mosquitto_new failed (invalid client id)");
        return;
    }
    m_pCore->m_bPersistentSession = !cleanSession;
    if (m_pCore->m_bTcpNoDelay.load()) {
        mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    }
    detail::dispatch::registerCallbacks(m_mosq);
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
                                                 detail::emptyToNull(certFile), detail::emptyToNull(keyFile),
                                                 passwordCallback);
    m_pCore->m_attempts.setClientCertificate(rc == MOSQ_ERR_SUCCESS && !certFile.empty());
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
    if (detail::hasZeroByte(user) || detail::hasZeroByte(password) || password.size() > UINT16_MAX) {
        // Cut at the zero byte, they would log in as someone else; drop what
        // was set, as the library does for the values it refuses.
        mosquitto_username_pw_set(m_mosq, nullptr, nullptr);
        return MOSQ_ERR_INVAL;
    }
    return mosquitto_username_pw_set(m_mosq, detail::emptyToNull(user), detail::emptyToNull(password));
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
        m_pCore->m_nReconnectDelay.store(static_cast<int32_t>(delay));
        m_pCore->m_nReconnectDelayMax.store(delayMax);
        m_pCore->m_bExponentialBackoff.store(exponentialBackoff);
    }
    return rc;
}

int KelMosquitto::setTcpNoDelay(bool bOn)
{
    m_pCore->m_bTcpNoDelay.store(bOn);
    return m_mosq == nullptr ? MOSQ_ERR_SUCCESS : mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, bOn ? 1 : 0);
}

bool KelMosquitto::tcpNoDelay() const
{
    return m_pCore->m_bTcpNoDelay.load();
}

int KelMosquitto::setKeepAlive(int32_t seconds)
{
    // As connect() takes it: the library's range, and 0 as the longest.
    if (seconds != 0 && (seconds < 5 || seconds > UINT16_MAX)) {
        return MOSQ_ERR_INVAL;
    }
    m_pCore->m_nKeepalive.store(seconds == 0 ? UINT16_MAX : seconds);
    return MOSQ_ERR_SUCCESS;
}

int KelMosquitto::setProtocol(int version)
{
    // The library takes any value here and refuses it only at connect.
    if (version != MQTT_PROTOCOL_V31 && version != MQTT_PROTOCOL_V311 &&
        version != MQTT_PROTOCOL_V5) {
        return MOSQ_ERR_INVAL;
    }
    const int rc = mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, version);
    if (rc == MOSQ_ERR_SUCCESS) {
        m_pCore->m_nProtocol.store(version);
        m_pCore->m_nLibraryProtocol.store(version);
    }
    return rc;
}

int KelMosquitto::protocol() const
{
    return m_pCore->m_nProtocol.load();
}

void KelMosquitto::setSessionExpiry(uint32_t seconds)
{
    m_pCore->m_nSessionExpiry.store(seconds);
}

uint32_t KelMosquitto::sessionExpiry() const
{
    return m_pCore->m_nSessionExpiry.load();
}

std::string KelMosquitto::getKeyPassword() const
{
    return m_strKeyPassword;
}

int32_t KelMosquitto::reconnectDelay() const
{
    const int32_t delay = m_pCore->m_nReconnectDelay.load();
    if (m_mosq != nullptr && delay != 0) {
        return delay;
    }
    return kFallbackReconnectDelay;
}

uint32_t KelMosquitto::reconnectDelayMax() const
{
    return m_pCore->m_nReconnectDelayMax.load();
}

bool KelMosquitto::exponentialBackoff() const
{
    return m_pCore->m_bExponentialBackoff.load();
}

int32_t KelMosquitto::keepalive() const
{
    return m_pCore->m_nKeepalive.load();
}

std::optional<UserProperty> KelMosquitto::findUserProperty(const mosquitto_property* props,
                                                           const std::string& name)
{
    // Each read returns the matching entry; skipping it on the next read walks
    // the user properties in list order.
    const mosquitto_property* position = props;
    bool skipFirst = false;
    while (position != nullptr) {
        detail::LibraryMemory<char> entryName;
        detail::LibraryMemory<char> entryValue;
        position = mosquitto_property_read_string_pair(position, kUserProperty, entryName.out(),
                                                       entryValue.out(), skipFirst);
        if (position == nullptr) {
            break;
        }
        if (textOf(entryName) == name) {
            return UserProperty{textOf(entryName), textOf(entryValue)};
        }
        skipFirst = true;
    }
    return std::nullopt;
}

std::exception_ptr KelMosquitto::takeHandlerException()
{
    return m_pCore->m_handlerFailure.take();
}

bool KelMosquitto::handlerFailed() const
{
    return m_pCore->m_handlerFailure.pending();
}

void KelMosquitto::keepHandlerException(const char* handler, bool bInsideLog) noexcept
{
    m_pCore->keepHandlerException(handler, bInsideLog);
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
