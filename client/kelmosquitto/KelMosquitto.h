#pragma once

#include <kelmosquitto/Outcome.h>
#include <kelmosquitto/PropertyList.h>
#include <kelmosquitto/QueueLimit.h>
#include <kelmosquitto/RegistryEntry.h>
#include <kelmosquitto/SubscriptionOptions.h>
#include <kelmosquitto/SubscriptionRecord.h>
#include <kelmosquitto/UserProperty.h>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kelmosquitto::detail {
struct Access;
struct Core;
}  // namespace kelmosquitto::detail

// A libmosquitto client as an object: owns one client handle, turns the
// library's MQTT 5 callbacks into calls of virtual handlers, keeps two
// connection-state flags, answers the TLS layer's key-password request and
// keeps a registry of subscriptions that it re-issues on every connect.
//
// Use: derive, override the handlers you need, create(), the set-up calls
// (check each result: a failed one leaves its setting out of the CONNECT),
// connect(), and run a network loop on some thread: LibraryLoop (the
// library's own loop, LibraryLoop.h), MyKelMosquitto::startThread() or
// DrainingLoop::run(). Stop that loop before destruction; their stops
// return within about a second in every state, while a bare
// mosquitto_loop_stop can wait for good (LibraryLoop.h says when). The library is
// initialised while a client has a handle: a program needs no
// mosquitto_lib_init(), and one that calls it still works.
//
// In short (docs/library.md, "The wrapper's rules in full", has the whole):
// handlers run on the loop's thread, and on the caller's for what a call
// reports while it runs; the registry calls may come from any thread and
// handler; no handler waits (Completion::wait and waitConnected return
// InHandler there); a handler's exception stops at the library's frames and
// ends the loop: DrainingLoop::run() rethrows it, under the library's loops
// takeHandlerException() hands it over. Return codes are the library's (0 or
// MOSQ_ERR_*; errorText() of ErrorText.h names them). Nothing throws but
// std::system_error from a mutex, std::bad_alloc and the handlers' own.
class KelMosquitto {
public:
    // No handle yet: call create() first.
    KelMosquitto();
    KelMosquitto(const KelMosquitto&) = delete;
    KelMosquitto& operator=(const KelMosquitto&) = delete;

    // Handlers; the defaults do nothing. Pointer arguments are the library's
    // and live for the call only. A handler must not destroy this object or
    // stop the thread it runs on.

    // The CONNACK: rc 0 accepted, else the refusal code; m_bConnected is set
    // and the registry re-issued first, whatever rc. flags bit 0: session present.
    virtual void onConnect(int rc, int flags, const mosquitto_property* props);
    // The connection ended: rc 0 as asked, else why (MOSQ_ERR_TIMEOUT: an
    // attempt a DrainingLoop gave up, or a disconnect() that gave up at its
    // bound); the flags are cleared first. A failed
    // connect() calls it on its caller's thread with props null.
    virtual void onDisconnect(int rc, const mosquitto_property* props);
    // Publish mid is written (QoS 0) or acknowledged; reason_code is the broker's under MQTT 5.
    virtual void onPublish(int mid, int reason_code, const mosquitto_property* props);
    // A message; its payload has no terminating zero; props null without properties.
    virtual void onMessage(const mosquitto_message* message, const mosquitto_property* props);
    // The SUBACK of mid: qos_count granted QoS, 128 or more for a refused filter.
    virtual void onSubscribe(int mid, int qos_count, const int* granted_qos,
                             const mosquitto_property* props);
    // The UNSUBACK of mid.
    virtual void onUnsubscribe(int mid, const mosquitto_property* props);
    // A library log line (level: a MOSQ_LOG_* bit); create() says here why it
    // made no handle. The default lets the wrapper turn the log off while
    // connected; an override that wants every line does not call it.
    virtual void onLog(int level, const char* str);

    // Destroys the handle and frees the registry; a loop must be stopped
    // first. After the handlers, which keep the first slots.
    virtual ~KelMosquitto();

    // Makes the handle and registers the callbacks. An empty clientId: the
    // library's id and a clean session; another: that id, a persistent
    // session. Without a handle m_mosq stays null and onLog says why; a
    // second call changes nothing and says so.
    void create(const std::string& clientId);

    // Turns TLS on, checking the broker against caFile (and its host name);
    // certFile and keyFile (empty: none) are the client's. MOSQ_ERR_INVAL for
    // a file that cannot serve (TlsFileCheck.h): TLS is off then, do not connect.
    int setTls(const std::string& caFile, const std::string& certFile,
               const std::string& keyFile, const std::string& keyPassword);
    // The next connect's user name and password (empty: none). On failure
    // (INVAL, MALFORMED_UTF8) no credentials are held: do not connect.
    int setUserPassword(const std::string& user, const std::string& password);

    // The reconnect delay: delay seconds, growing to delayMax. 0 is taken as
    // 1, a smaller delayMax as delay, more than 2147483647 as that.
    int setReconnectDelay(unsigned int delay, unsigned int delayMax, bool exponentialBackoff);
    // TCP_NODELAY on the sockets from the next connection on (off, as in the
    // library; before create() too): a round trip in a fraction of a
    // millisecond, not about 44 ms, at the cost of a packet per message in a
    // flood (docs/library.md).
    int setTcpNoDelay(bool bOn);
    bool tcpNoDelay() const;
    // The keep-alive of a DrainingLoop's list attempts without connect() (0,
    // sent as 65535, or 5 to 65535; else MOSQ_ERR_INVAL); connect() sets its own.
    int setKeepAlive(int32_t seconds);

    // The next connect's MQTT version (MQTT_PROTOCOL_V31, _V311 or _V5),
    // before setWill() and connect(); MOSQ_ERR_INVAL for another or no handle.
    int setProtocol(int version);
    // The version last set through setProtocol (MQTT_PROTOCOL_V311 before).
    int protocol() const;
    // The MQTT 5 Session Expiry Interval that connect() asks for with a fixed
    // client id: 4294967295 (never expires) until set; connect()'s own wins.
    void setSessionExpiry(uint32_t seconds);
    uint32_t sessionExpiry() const;

    // Opens the connection and sends CONNECT (keepalive 0, sent as 65535, or
    // 5 to 65535). Returns 0 once sent; on failure clears m_bActive, calls
    // onDisconnect(code, nullptr) on this thread and returns the code.
    int connect(const std::string& host, int32_t port, int32_t keepalive,
                const std::string& bindAddress);
    // With CONNECT properties (may be null): MOSQ_ERR_PROTOCOL for one that
    // CONNECT does not carry, MOSQ_ERR_NOT_SUPPORTED outside MQTT 5.
    int connect(const std::string& host, int32_t port, int32_t keepalive,
                const std::string& bindAddress, const mosquitto_property* props);
    int connect(const std::string& host, int32_t port, int32_t keepalive,
                const std::string& bindAddress, const PropertyList& props);
    // Empties the registry, then sends DISCONNECT; onDisconnect(0) follows
    // once the broker has read it and closed, kCloseTimeout at most from the
    // call: a DISCONNECT that a broker reading nothing leaves behind a full
    // socket is given up there, the connection shut down without it and
    // onDisconnect(MOSQ_ERR_TIMEOUT). Sets m_bActive; MOSQ_ERR_NO_CONN
    // without a connection.
    int disconnect();
    // How long disconnect()'s orderly close waits for the broker's close, at most.
    static constexpr std::chrono::milliseconds kCloseTimeout{750};
    // disconnect(), keeping the registry for the next connect.
    int disconnectKeepingSubscriptions();
    // Connects again as the last connect() did; sets m_bActive. A failure
    // shows in its result alone.
    int reconnect();

    // Publishes payload on topic; mid gets its identifier. At QoS 1 and 2
    // MOSQ_ERR_NO_CONN, and without threaded mode a write that failed
    // (MOSQ_ERR_CONN_LOST, MOSQ_ERR_ERRNO), mean queued for the reconnect. props (PUBLISH's) go
    // out whole. Past the queue limit nothing is sent: MOSQ_ERR_NOMEM.
    int publish(const std::string& topic, std::string_view payload, int qos = 0,
                bool retain = false, const mosquitto_property* props = nullptr,
                int* mid = nullptr);
    int publish(const std::string& topic, std::string_view payload, int qos, bool retain,
                const PropertyList& props, int* mid = nullptr);
    // The will, before connect(): MOSQ_ERR_INVAL for an empty topic or a QoS
    // outside 0 to 2; props are copied, and left out under MQTT 3.1.1 and 3.1.
    int setWill(const std::string& topic, std::string_view payload, int qos = 0,
                bool retain = false, const mosquitto_property* props = nullptr);
    int setWill(const std::string& topic, std::string_view payload, int qos, bool retain,
                const PropertyList& props);

    // Operations with an outcome: onOutcome (may be empty) gets exactly one
    // Outcome, the broker's answer or why none will come. If the call fails
    // it has had it when the call returns; otherwise it runs as a handler on
    // the loop's thread, or on the thread of the disconnect() or destructor
    // that cuts the operation short.

    // publish() with its outcome: at the write (QoS 0), the PUBACK or the
    // PUBCOMP (146 after the PUBREC, from a broker that lost the session, is
    // Succeeded: the broker had the message). Past the queue limit:
    // MOSQ_ERR_NOMEM and cause QueueLimit.
    int publishWithOutcome(const std::string& topic, std::string_view payload, int qos,
                           bool retain, const mosquitto_property* props, OnOutcome onOutcome,
                           int* mid = nullptr);
    int publishWithOutcome(const std::string& topic, std::string_view payload, int qos,
                           bool retain, const PropertyList& props, OnOutcome onOutcome,
                           int* mid = nullptr);
    // A subscription now, not recorded (see addSubscription), with options'
    // QoS, options and properties; Refused for a granted code of 128 or more,
    // Failed with the code of a connection lost before the SUBACK (the
    // library does not send it again).
    int subscribeWithOutcome(const std::string& topic, const SubscriptionOptions& options,
                             OnOutcome onOutcome, int* mid = nullptr);
    // The same with the library's QoS, option bits and property list.
    int subscribeWithOutcome(const std::string& topic, int qos, int options,
                             const mosquitto_property* props, OnOutcome onOutcome,
                             int* mid = nullptr);
    // An unsubscribe now, with its outcome at the UNSUBACK, or Failed as a
    // subscribe when the connection is lost first.
    int unsubscribeWithOutcome(const std::string& topic, const mosquitto_property* props,
                               OnOutcome onOutcome, int* mid = nullptr);
    // connect() with this attempt's outcome: Succeeded at its CONNACK, once
    // the registry is re-issued, Refused with its code, or Failed with what
    // ended the attempt (the host-name check, a refused certificate...).
    int connectWithOutcome(const std::string& host, int32_t port, int32_t keepalive,
                           const std::string& bindAddress, const mosquitto_property* props,
                           OnOutcome onOutcome);
    int connectWithOutcome(const std::string& host, int32_t port, int32_t keepalive,
                           const std::string& bindAddress, const PropertyList& props,
                           OnOutcome onOutcome);
    // disconnect() with its outcome (TimedOut when it gave up at its bound);
    // every operation still pending fails with cause Disconnected, and the
    // QoS 1 and 2 messages the library keeps count against the queue limit
    // until a later connection has sent them.
    int disconnectWithOutcome(OnOutcome onOutcome);
    // Waits up to timeout until connected; then the last attempt's failure,
    // or TimedOut when none has ended. From a handler: InHandler at once.
    Outcome waitConnected(std::chrono::milliseconds timeout);
    // The bound on what the client holds for sending (QueueLimit.h);
    // MOSQ_ERR_INVAL for 0 or over 65,535 messages, or 0 bytes.
    int setQueueLimit(const QueueLimit& limit);
    QueueLimit queueLimit() const;
    // Publishes held now, against the limit.
    std::size_t heldMessages() const;

    // A copy of the key password given to setTls().
    std::string getKeyPassword() const;
    // The reconnect delay as last set (1 until then), or 15 without a handle.
    int32_t reconnectDelay() const;
    // The longest delay and the growth as last set (1 s, none until then).
    uint32_t reconnectDelayMax() const;
    bool exponentialBackoff() const;
    // The keep-alive of the last connect() the library accepted or of a
    // later setKeepAlive() (65535 for 0); 60 before.
    int32_t keepalive() const;

    // A copy of the first user property of props (may be null) whose name
    // has exactly the bytes of name; none otherwise.
    static std::optional<UserProperty> findUserProperty(const mosquitto_property* props,
                                                        const std::string& name);

    // The exception a handler threw, kept as above, and clears it; null
    // when none. DrainingLoop::run() takes it itself.
    std::exception_ptr takeHandlerException();
    // Whether one is kept.
    bool handlerFailed() const;

    // The registry. Records topic with QoS 1, options 0 and no properties,
    // to be issued on every connect; subscribes nothing now. A filter that
    // mosquitto_subscribe would refuse is not recorded: its code.
    int addSubscription(int32_t mid, const std::string& topic);
    // Frees every record with its properties.
    void clearSubscriptions();
    // Issues every record now, dropping the results; never from onLog.
    void resubscribeAll();
    // A record with options' QoS, options and properties; MOSQ_ERR_INVAL for
    // a QoS or retain handling outside 0 to 2, MOSQ_ERR_PROTOCOL for a
    // property that SUBSCRIBE does not carry.
    int addSubscription(const std::string& topic, const SubscriptionOptions& options);
    // Removes every record of exactly this filter and, while connected,
    // unsubscribes it; MOSQ_ERR_NOT_FOUND for none, MOSQ_ERR_INVAL from onLog.
    int removeSubscription(const std::string& topic);
    // A copy of the record whose latest issue had identifier mid; none otherwise.
    std::optional<RegistryEntry> findSubscription(int32_t mid) const;

    // The TLS layer's key-password request (userdata: the handle): copies
    // the key password into buf without a terminating zero and returns its
    // length, or 0, leaving buf, when it does not fit in size bytes.
    static int passwordCallback(char* buf, int size, int rwflag, void* userdata);

    // The library handle, owned by this object and null before create(), for
    // the library calls the class does not wrap; never destroy it.
    mosquitto* m_mosq = nullptr;
    // Set when disconnect() or reconnect() asks the library; cleared by a
    // disconnect callback and a failed connect(). Starts true.
    std::atomic<bool> m_bActive{true};
    // True from a connect callback, whatever its rc, to the next disconnect callback.
    std::atomic<bool> m_bConnected{false};

protected:
    // Keeps the exception a handler is throwing (from a catch block) and
    // ends the loop as above, for a derived class's loop that calls handlers.
    void keepHandlerException(const char* handler, bool bInsideLog) noexcept;

    std::list<SubscriptionRecord> m_subscriptions;  // guarded by m_mutex
    // Recursive: held while the re-issue calls into the library, whose log
    // callback may run a handler that uses the registry. A change posted from
    // onLog while another holds it is applied when that holder lets go.
    mutable std::recursive_mutex m_mutex;
    std::string m_strKeyPassword;

private:
    friend struct kelmosquitto::detail::Access;

    // Everything else the client keeps, one part per concern; not installed.
    std::unique_ptr<kelmosquitto::detail::Core> m_pCore;
};
