#pragma once

#include "SubscriptionRecord.h"
#include "UserProperty.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>

// Owns one libmosquitto client handle and turns the library's callbacks into
// virtual handler calls. Handlers run on the thread that drives the library's
// network loop, or on the thread of the library call that reports something.
class KelMosquitto {
public:
    KelMosquitto();
    KelMosquitto(const KelMosquitto&) = delete;
    KelMosquitto& operator=(const KelMosquitto&) = delete;

    // Handlers; the defaults do nothing.
    virtual void onConnect(int rc, int flags, const mosquitto_property* props);
    virtual void onDisconnect(int rc, const mosquitto_property* props);
    virtual void onPublish(int mid, int reason_code, const mosquitto_property* props);
    virtual void onMessage(const mosquitto_message* message, const mosquitto_property* props);
    virtual void onSubscribe(int mid, int qos_count, const int* granted_qos,
                             const mosquitto_property* props);
    virtual void onUnsubscribe(int mid, const mosquitto_property* props);
    // The default also tells the wrapper that no one listens: the next other
    // event then turns the library's log callback off, which spares the
    // library formatting a line for every packet. An override that wants
    // every line does not call it.
    virtual void onLog(int level, const char* str);

    // Virtual so that deleting through a base pointer is defined; declared after
    // the handlers so that they keep the first slots.
    virtual ~KelMosquitto();

    // Makes the handle (an empty id means a null id with a clean session) and
    // registers the callbacks. If the library cannot make a handle, m_mosq stays
    // null, no callback is registered and onLog reports why.
    void create(const std::string& clientId);

    // Turns TLS on. Returns the library's code: on failure TLS is off, and the
    // caller must not connect, or credentials would travel in clear text.
    int setTls(const std::string& caFile, const std::string& certFile,
               const std::string& keyFile, const std::string& keyPassword);
    void setUserPassword(const std::string& user, const std::string& password);

    // Sets the handle's reconnect delay and keeps a copy for reconnectDelay().
    int setReconnectDelay(unsigned int delay, unsigned int delayMax, bool exponentialBackoff);

    // A failure is reported through onDisconnect(code, nullptr) on this thread.
    int connect(const std::string& host, int32_t port, int32_t keepalive,
                const std::string& bindAddress);
    // Empties the registry first, so that a later connect re-issues nothing.
    int disconnect();
    int reconnect();

    std::string getKeyPassword() const;
    // The handle's reconnect delay in seconds, or 15 when there is none.
    int32_t reconnectDelay() const;
    // The keep-alive in seconds the handle connects with.
    int32_t keepalive() const;

    // The first user property of props named exactly name (bytes and length).
    static std::optional<UserProperty> findUserProperty(const mosquitto_property* props,
                                                        const std::string& name);

    // The registry; guarded by m_mutex, re-issued on every connect callback.
    void addSubscription(int32_t mid, const std::string& topic);
    void clearSubscriptions();
    void resubscribeAll();

    // The TLS layer's key-password request; userdata is the client handle.
    static int passwordCallback(char* buf, int size, int rwflag, void* userdata);

    // Called by the dispatch of every event but a log line: turns the log
    // callback off once the default onLog has run. Never from inside the log
    // callback, where the library holds the lock that the setter takes.
    void dropUnheardLog();

    mosquitto* m_mosq = nullptr;
    std::atomic<bool> m_bActive{true};
    std::atomic<bool> m_bConnected{false};

protected:
    std::list<SubscriptionRecord> m_subscriptions;
    mutable std::recursive_mutex m_mutex;
    std::string m_strKeyPassword;

private:
    std::atomic<bool> m_bLogUnheard{false};
    std::atomic<int32_t> m_nKeepalive{60};      // the library's default
    std::atomic<int32_t> m_nReconnectDelay{1};  // the library's default
};
