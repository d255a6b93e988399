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
#include <thread>

namespace kelmosquitto::detail {
struct Access;
struct Core;
}  // namespace kelmosquitto::detail

// A libmosquitto client as an object: owns one client handle and turns the
// library's MQTT 5 callbacks into calls of virtual handlers, keeps two
// connection-state flags, answers the TLS layer's key-password request and
// keeps a registry of subscriptions that it re-issues on every connect.
//
// Use: derive, override the handlers you need, then create(), the optional
// set-up calls (setProtocol, setTls, setUserPassword, setReconnectDelay,
// setSessionExpiry, setWill, or library calls on m_mosq), connect(), and run
// the library's network loop on
// some thread: mosquitto_loop_start(m_mosq), MyKelMosquitto::startThread(),
// or DrainingLoop::run() (DrainingLoop.h), which drains what TLS has read.
// Check the result of each set-up call: a failed one leaves the setting out
// of the CONNECT. Before destruction stop that loop; the destructor does not.
//
// Threads: handlers run on the thread that drives the network loop for every
// packet that arrives, and on the calling thread for what a library call
// reports while it runs (its log lines, and the onDisconnect of a failed
// connect). The registry operations lock m_mutex and may be called from any
// thread and from any handler, as below; the other operations are single
// library calls on the handle and follow the library's rules for threads.
// mosquitto_lib_init() must have been called before create().
//
// What a handler may call:
// - onConnect, onDisconnect, onPublish, onMessage, onSubscribe, onUnsubscribe
//   (the library holds its callback lock): every registry operation, and
//   library calls on m_mosq that queue a packet (publish, subscribe,
//   unsubscribe, disconnect()). Not the library's callback setters, connect,
//   reconnect or loop calls, and never destroy this object or stop the loop
//   thread it runs on.
// - onLog (the library holds its log lock, on whichever thread logged):
//   addSubscription, clearSubscriptions and findSubscription, which never
//   wait there, and nothing of the library's: each library call that logs
//   would wait for that lock itself. resubscribeAll is never safe there, for
//   that reason; debug builds assert, and otherwise it issues nothing;
//   removeSubscription refuses with MOSQ_ERR_INVAL.
// - The onDisconnect that a failed connect() calls: anything; no library lock
//   is held.
// - No handler waits: Completion::wait and waitConnected called from any
//   handler (of any client) return at once with InHandler instead of
//   holding the loop that would bring the outcome. An onOutcome callback
//   that the loop runs counts as a handler here.
//
// Outcomes: every publish, subscribe, unsubscribe, connect and disconnect
// can be made with a completion (the ...WithOutcome calls below), which
// ends in exactly one Outcome; what the client holds for sending is bounded
// by a queue limit (setQueueLimit).
//
// Handlers that throw: the exception stops where the library called the
// handler, so that it never crosses the library's frames or leaves its locks
// held, and the first one is kept for the program. Then:
// - under DrainingLoop::run(), run() returns and rethrows it; the connection
//   stays as it is and run() may be called again;
// - under the library's loops (mosquitto_loop_start, loop_forever,
//   MyKelMosquitto::startThread) onLog gets "HANDLER threw: WHAT; the
//   network loop ends" at MOSQ_LOG_ERR and the client sends DISCONNECT
//   (reason 128 under MQTT 5) so that the loop ends rather than reconnects;
//   onDisconnect(0) follows where a connection was up.
//   takeHandlerException() hands the exception over;
//   a program may then connect and run a loop again. An exception from
//   onLog is kept at once and this report and end come with the next
//   other event, since the library holds its log lock inside onLog.
// - The onDisconnect that a failed connect() calls runs on the caller's
//   thread, outside the library: what it throws leaves connect().
//
// Return codes are the library's: MOSQ_ERR_SUCCESS (0) or a MOSQ_ERR_* value;
// mosquitto_strerror(code) gives its text (errorText() of ErrorText.h).
// Nothing here throws, apart from std::system_error from the mutex,
// std::bad_alloc, and the handlers' own exceptions where said above.
class KelMosquitto {
public:
    // No handle yet: call create() before anything else.
    KelMosquitto();
    KelMosquitto(const KelMosquitto&) = delete;
    KelMosquitto& operator=(const KelMosquitto&) = delete;

    // Handlers; the defaults do nothing. Every pointer argument belongs to the
    // library and lives only for the call: copy what you keep. A handler blocks
    // the network loop while it runs, and must not destroy this object or stop
    // the thread it runs on.

    // The broker answered the CONNECT: rc is 0 when it accepted the connection,
    // otherwise its refusal code (mosquitto_connack_string(rc) gives the text;
    // a wrong password is 5 under MQTT 3.1.1, 135 under MQTT 5). Before the
    // call, whatever rc is, m_bConnected is set and every recorded
    // subscription has been re-issued. flags bit 0 is the broker's
    // session present: 0 after a reconnect with a fixed client id means the
    // broker kept nothing (a restarted broker without persistence, another
    // node of a cluster, another broker of a DrainingLoop's list).
    virtual void onConnect(int rc, int flags, const mosquitto_property* props);
    // The connection ended: rc is 0 after a requested disconnect, otherwise the
    // reason (a MOSQ_ERR_* code, or the broker's reason code;
    // MOSQ_ERR_TIMEOUT for an attempt that a DrainingLoop gave up at its
    // connect timeout). Before a call
    // from the library, m_bActive and m_bConnected are cleared. connect() also
    // calls it, on the caller's thread with props null, when it fails.
    virtual void onDisconnect(int rc, const mosquitto_property* props);
    // The publish with identifier mid is done: sent (QoS 0) or acknowledged
    // (QoS 1 and 2); reason_code is the broker's (MQTT 5), otherwise 0.
    virtual void onPublish(int mid, int reason_code, const mosquitto_property* props);
    // A message arrived. Its payload holds payloadlen bytes with no terminating
    // zero guaranteed. props is null when the message carries no properties,
    // which is always so under MQTT 3.1.1.
    virtual void onMessage(const mosquitto_message* message, const mosquitto_property* props);
    // The broker acknowledged the subscribe with identifier mid: granted_qos has
    // qos_count entries, one per topic filter, each the granted QoS, or 128 or
    // more for a refused filter.
    virtual void onSubscribe(int mid, int qos_count, const int* granted_qos,
                             const mosquitto_property* props);
    // The broker acknowledged the unsubscribe with identifier mid.
    virtual void onUnsubscribe(int mid, const mosquitto_property* props);
    // A log line of the library; level is one MOSQ_LOG_* bit. create() also
    // reports here, with MOSQ_LOG_ERR, why it could not make the handle.
    // The default also tells the wrapper that no one listens: the next other
    // event then turns the library's log callback off, which spares the
    // library formatting a line for every packet. An override that wants
    // every line does not call it.
    virtual void onLog(int level, const char* str);

    // Destroys the handle and frees the registry's records with their
    // property lists (disconnect() and clearSubscriptions() free them
    // earlier). Virtual so that deleting
    // through a base pointer is defined; declared after the handlers so that
    // they keep the first slots.
    virtual ~KelMosquitto();

    // Makes the handle and registers the callbacks; call once. An empty
    // clientId lets the library pick an identifier and asks for a clean
    // session; any other is sent as it is, with a persistent session (under
    // MQTT 5 too: see connect()). If the library cannot make a handle,
    // m_mosq stays null, onLog says why and every later call on the handle
    // fails with MOSQ_ERR_INVAL. On an object that has a handle already it
    // changes nothing and says so through onLog (MOSQ_LOG_ERR).
    void create(const std::string& clientId);

    // Turns TLS on, checking the server against caFile; certFile and keyFile
    // (empty: none) are the client's certificate and key, and keyPassword is
    // handed to the TLS layer when it loads an encrypted key. Call before
    // connect(). Returns 0, or the library's code: MOSQ_ERR_INVAL when a file
    // is not a regular readable file holding what it should (PEM
    // certificates in caFile and certFile, a PEM private key in keyFile; see
    // TlsFileCheck.h, which tells why) or a certificate comes without its
    // key. On failure TLS is off, also after an earlier successful call, and
    // the caller must not connect, or credentials would travel in clear text.
    // The key is not decrypted here, and a CA that did not sign the broker's
    // certificate shows at connect, as a failed handshake. The handshake
    // also checks that the broker's certificate names the host given to
    // connect() (libmosquitto's default); mosquitto_tls_insecure_set(m_mosq,
    // true) turns that check off, as the driver's subscribe run does. Either
    // failure ends the attempt without an onDisconnect under the library's
    // loops: connectWithOutcome and waitConnected tell it.
    int setTls(const std::string& caFile, const std::string& certFile,
               const std::string& keyFile, const std::string& keyPassword);
    // The user name and password of the next connect; an empty string sends
    // none. Returns 0 or the library's code: MOSQ_ERR_MALFORMED_UTF8 for a
    // user name that is not UTF-8, MOSQ_ERR_INVAL for either over 65535
    // bytes, a zero byte inside either (the library would cut the text
    // there) or, under MQTT 3.1.1, a password without a user name. On
    // failure the handle holds no credentials at all, so a connect would go
    // out anonymously: do not connect then.
    int setUserPassword(const std::string& user, const std::string& password);

    // How long the library's own loop waits before it reconnects after a lost
    // connection: delay seconds, growing with each attempt up to delayMax when
    // delayMax is larger (exponentially with exponentialBackoff).
    // A delay of 0 is sent and recorded as 1, and a delayMax below the delay
    // as the delay (no growth): the library would wait delayMax when it is
    // the smaller, and with 0 it retries without pause and burns a core.
    // Values above 2147483647 are clamped to it before the library gets them
    // (it takes any, and waits as good as forever for either), so that
    // reconnectDelay() holds what the library holds.
    // Returns 0 or the library's code. Set it here rather than on m_mosq, so
    // that reconnectDelay() and a DrainingLoop know it.
    int setReconnectDelay(unsigned int delay, unsigned int delayMax, bool exponentialBackoff);

    // The MQTT version of the next connect: MQTT_PROTOCOL_V31, _V311 (the
    // library's default) or _V5. Call before setWill(), whose properties
    // need MQTT 5, and before connect(). Returns 0, or MOSQ_ERR_INVAL for
    // another value or a client without a handle; protocol() then keeps the
    // earlier one.
    int setProtocol(int version);
    // The version as last set through setProtocol (MQTT_PROTOCOL_V311
    // before that); a direct mosquitto_int_option on m_mosq is not seen.
    int protocol() const;
    // How long the broker keeps the session of a fixed client id after its
    // connection ends, under MQTT 5: seconds, 0 for not at all, or
    // 4294967295 (the default) for never expires, as an MQTT 3.1.1
    // persistent session. Read by connect(), whose CONNECT the library sends
    // again at each reconnect; a Session Expiry Interval in connect()'s own
    // properties wins. Without a fixed client id, and under MQTT 3.1.1 and
    // 3.1, nothing is sent.
    void setSessionExpiry(uint32_t seconds);
    uint32_t sessionExpiry() const;

    // Opens the network connection and sends CONNECT; keepalive is in seconds
    // (0, or 5 to 65535), and an empty bindAddress binds to no local address
    // unless an earlier connect() gave one: libmosquitto 2.0.11 keeps a bind
    // address for the handle and has no safe way to drop it, so a later
    // empty one keeps it. A zero byte inside host or bindAddress gives
    // MOSQ_ERR_INVAL.
    // Keep-alive 0 is sent as 65535 (a ping every 18 hours): with 0 the
    // library's loop would never wait.
    // Under MQTT 5 a client with a fixed client id asks for a session that
    // outlives the connection, as MQTT 3.1.1 gives it: a Session Expiry
    // Interval of 4294967295 s, which never expires, unless
    // setSessionExpiry() gave another. The library sends the
    // same CONNECT at each reconnect. Under MQTT 3.1.1 and 3.1 no
    // properties are sent.
    // Returns 0 once CONNECT is sent: the broker's answer comes later through
    // onConnect, on the loop thread. On failure it clears m_bActive, calls
    // onDisconnect(code, nullptr) on this thread and returns the code. After a
    // network failure the library still knows the host, so reconnect() can
    // retry.
    int connect(const std::string& host, int32_t port, int32_t keepalive,
                const std::string& bindAddress);
    // The same with the caller's CONNECT properties (MQTT 5; may be null,
    // still the caller's after the call). A Session Expiry Interval among
    // them wins over the one above. Returns MOSQ_ERR_PROTOCOL, as the
    // library does, for a property that CONNECT does not carry, and
    // MOSQ_ERR_NOT_SUPPORTED for any property outside MQTT 5.
    int connect(const std::string& host, int32_t port, int32_t keepalive,
                const std::string& bindAddress, const mosquitto_property* props);
    int connect(const std::string& host, int32_t port, int32_t keepalive,
                const std::string& bindAddress, const PropertyList& props);
    // Empties the registry, so that no later connect re-issues anything, then
    // asks the library to send DISCONNECT; onDisconnect(0) follows from the
    // loop once the broker has read it and closed the connection: what was
    // sent before it, acknowledgements included, is then the broker's (the
    // library alone closes at once, and acknowledgements the broker has not
    // read yet are lost to a reset, or to the same session connecting again
    // before the broker has read them; docs/library.md). A broker that does
    // not close is given kCloseTimeout (0.75 s); one that never
    // answered the CONNECT is not waited for. The thread that writes
    // the DISCONNECT waits for that: the loop's (mosquitto_loop_forever,
    // mosquitto_loop_start, DrainingLoop::run()), or the caller's when the
    // library writes at once (no loop in threaded mode). Sets m_bActive.
    // Returns 0, or the library's code (MOSQ_ERR_NO_CONN when there is no
    // connection). A DrainingLoop ends its run() once the close is done, or
    // at once when there is no connection, also while it waits to reconnect.
    // An attempt without CONNACK yet (a TCP connect, a TLS handshake) it
    // ends at once, with onDisconnect(0).
    int disconnect();
    // How long the orderly close of disconnect() waits for the broker's
    // close, at most.
    static constexpr std::chrono::milliseconds kCloseTimeout{750};
    // The same, but the registry stays: the next connect() or reconnect()
    // subscribes every record again.
    int disconnectKeepingSubscriptions();
    // Connects again with the arguments of the last connect(); sets m_bActive.
    // Returns 0 or the library's code; unlike connect() it reports a failure
    // through its result alone.
    int reconnect();

    // Thin calls on the handle for what most programs need; each returns the
    // library's code and keeps nothing. A topic with a zero byte inside is
    // refused with MOSQ_ERR_INVAL, since the library would cut it there.
    //
    // Publishes payload (any bytes) on topic; mid, when not null, gets the
    // message's identifier. At QoS 1 and 2 a MOSQ_ERR_NO_CONN while the
    // connection is down means the library has queued the message: it goes
    // out after the reconnect (while this handle lives), also when that is to
    // another broker (DrainingLoop's list: at least once, so perhaps twice).
    // Waits while a DrainingLoop starts a connection attempt. props are MQTT 5
    // PUBLISH properties (may be null; still the caller's after the call);
    // MOSQ_ERR_PROTOCOL for one that PUBLISH does not carry, a subscription
    // identifier too, which only a broker's PUBLISH has. Any list goes out
    // whole, one a handler received too: the wrapper hands the library a
    // copy built by its adders, since libmosquitto sends only the first
    // property of a list that they did not build.
    // Counts against the queue limit (setQueueLimit): past it, nothing is
    // sent and it returns MOSQ_ERR_NOMEM.
    int publish(const std::string& topic, std::string_view payload, int qos = 0,
                bool retain = false, const mosquitto_property* props = nullptr,
                int* mid = nullptr);
    int publish(const std::string& topic, std::string_view payload, int qos, bool retain,
                const PropertyList& props, int* mid = nullptr);
    // The last will that the broker publishes when the connection ends
    // without a DISCONNECT; call before connect(). An empty topic or a QoS
    // outside 0 to 2 gives MOSQ_ERR_INVAL. props are MQTT 5 will
    // properties (may be null; copied, so still the caller's). MQTT 3.1.1
    // and 3.1 carry no properties: there the will is set without them,
    // rather than not at all.
    int setWill(const std::string& topic, std::string_view payload, int qos = 0,
                bool retain = false, const mosquitto_property* props = nullptr);
    int setWill(const std::string& topic, std::string_view payload, int qos, bool retain,
                const PropertyList& props);

    // Operations with an outcome. Each call below hands onOutcome (may be
    // empty) exactly one Outcome (Outcome.h), and never a second one: the
    // broker's answer, or a failure that says why the operation will never
    // be confirmed. A Completion (Completion.h) gives the same as an object
    // to wait on. Where the call itself fails it returns the code and
    // onOutcome has been called with it, on the calling thread, before it
    // returns. Otherwise onOutcome runs on the loop thread when the answer
    // comes (like onPublish, onSubscribe..., which still follow it), on the
    // thread of disconnect() or of the loop for an operation a disconnect
    // cuts short, and in the destructor, on its thread, for what is still
    // pending then: it must not call back into this object there. A callback
    // runs with no lock of the wrapper's held, under the library's callback
    // lock where a handler would: it may do what a handler may. One that
    // throws keeps no other operation from its outcome; the exception then
    // goes on as a handler's would (see above), leaves the call that
    // delivered it, or, in the destructor and on the wrapper's own thread,
    // is dropped.
    // Cost: an entry of about 80 bytes per pending operation, plus what
    // onOutcome holds (a Completion: about 190 more); see docs/benchmarks.md.
    //
    // publish as above, and its outcome: QoS 0 when the packet is handed to
    // the socket, QoS 1 at the PUBACK, QoS 2 at the PUBCOMP, with the
    // broker's reason code under MQTT 5 (16, no matching subscribers, is a
    // success; 128 and up a refusal). At QoS 1 and 2 a message queued while
    // disconnected, or in flight when the connection drops, is sent again
    // after the reconnect, with or without the broker's session: libmosquitto
    // 2.0.11 keeps them all (docs/library.md), and the outcome comes then.
    // Past the queue limit: MOSQ_ERR_NOMEM, and a Failed outcome with cause
    // QueueLimit. QoS 0 with no connection: MOSQ_ERR_NO_CONN, Failed.
    int publishWithOutcome(const std::string& topic, std::string_view payload, int qos,
                           bool retain, const mosquitto_property* props, OnOutcome onOutcome,
                           int* mid = nullptr);
    // A subscription now (not recorded; see addSubscription): its outcome at
    // the SUBACK, with the broker's code for the filter in granted; a code of
    // 128 or more makes it Refused. options and props as in
    // mosquitto_subscribe_v5. MOSQ_ERR_NO_CONN without a connection.
    int subscribeWithOutcome(const std::string& topic, int qos, int options,
                             const mosquitto_property* props, OnOutcome onOutcome,
                             int* mid = nullptr);
    // An unsubscribe now: its outcome at the UNSUBACK (libmosquitto 2.0.11
    // gives no reason codes of it).
    int unsubscribeWithOutcome(const std::string& topic, const mosquitto_property* props,
                               OnOutcome onOutcome, int* mid = nullptr);
    // connect() with the outcome of this attempt: Succeeded once the broker
    // accepted the CONNECT and the registry is re-issued, Refused with the
    // CONNACK code, or Failed with what ended the attempt: connect()'s own
    // code (a refused TCP connect: MOSQ_ERR_ERRNO), a failed TLS handshake
    // (MOSQ_ERR_TLS), the host-name check (cause HostNameCheck) or a client
    // certificate the broker refused (cause CertificateRefused), with the
    // library's error line in the reason. Under TLS 1.3 the broker's reset
    // can overtake its alert on the certificate; then the library reports
    // EPROTO and no line, which names the refusal too where a client
    // certificate was sent, or, where the loop saw a plain lost connection,
    // the loop's next attempt names it (docs/limits.md).
    int connectWithOutcome(const std::string& host, int32_t port, int32_t keepalive,
                           const std::string& bindAddress, const mosquitto_property* props,
                           OnOutcome onOutcome);
    // disconnect() with its outcome: Succeeded once DISCONNECT is out and
    // the connection closed; Failed with MOSQ_ERR_NO_CONN at once without a
    // connection. Either way every operation still pending fails with cause
    // Disconnected: a publish may still have reached the broker, but will
    // not be confirmed (the library keeps QoS 1 and 2 messages and would
    // send them again on a later connect of this handle).
    int disconnectWithOutcome(OnOutcome onOutcome);
    // Waits up to timeout until connected: a CONNACK accepted and the
    // registry re-issued, by any loop and any reconnect. Returns Succeeded
    // then, at once if connected already; at the timeout, the failure of the
    // last attempt (or of the connection that was up) with its reason, or
    // cause TimedOut when no attempt has ended yet. From a handler while not
    // connected it returns cause InHandler at once: the loop it would wait
    // for is the one it holds. Any other thread.
    Outcome waitConnected(std::chrono::milliseconds timeout);
    // The limit on what this client holds for sending (QueueLimit.h):
    // every publish through the wrapper, from the call until its outcome.
    // Default 10,000 messages and 16 MiB. Returns MOSQ_ERR_INVAL, changing
    // nothing, for 0 or more than 65,535 messages or 0 bytes. Publishes made
    // directly on m_mosq are not counted, nor kept from the limit.
    int setQueueLimit(const QueueLimit& limit);
    QueueLimit queueLimit() const;
    // Publishes held now, against the limit.
    std::size_t heldMessages() const;

    // A copy of the key password given to setTls().
    std::string getKeyPassword() const;
    // Seconds between a lost connection and the next reconnect, as last set
    // through setReconnectDelay() (1 by default, as in the library), or 15
    // when there is no handle.
    int32_t reconnectDelay() const;
    // The longest reconnect delay and the growth, as last set through
    // setReconnectDelay() (the library's defaults, 1 s and no exponential
    // growth, before that).
    uint32_t reconnectDelayMax() const;
    bool exponentialBackoff() const;
    // The keep-alive in seconds of the last connect() whose arguments the
    // library accepted (65535 for 0, as sent); 60, the library's default,
    // before that.
    int32_t keepalive() const;

    // The first user property of props (may be null) whose name has exactly
    // the bytes of name, letter case included, as a copy; none if no entry
    // matches. Other kinds of property are passed over.
    static std::optional<UserProperty> findUserProperty(const mosquitto_property* props,
                                                        const std::string& name);

    // The exception that a handler threw, kept as described at the top, and
    // clears it; null when none. DrainingLoop::run() takes it itself.
    std::exception_ptr takeHandlerException();
    // Whether one is kept.
    bool handlerFailed() const;

    // The subscription registry. addSubscription records topic with QoS 1,
    // options 0 and no properties, and subscribes nothing now: the connect
    // callback issues every record, in the order recorded, on every connect,
    // so the subscription survives reconnects. mid is the record's identifier
    // slot, overwritten by each re-issue. Recording a topic twice issues it
    // twice. It returns 0, or records nothing and returns the code that
    // mosquitto_subscribe would give for the filter: MOSQ_ERR_INVAL for an
    // empty one, one with a misplaced + or #, a zero byte inside or more than
    // 65535 bytes, MOSQ_ERR_MALFORMED_UTF8 for one that is not UTF-8; such a
    // record would make the broker drop every connection at its re-issue.
    // Each record is issued on its own, so a filter that the broker refuses
    // holds back no other: under MQTT 5 (and from brokers that say so under
    // MQTT 3.1.1) onSubscribe shows the refusal as a granted QoS of 128 or
    // more. clearSubscriptions frees the records and their property lists;
    // resubscribeAll issues every record now, dropping the results, holding
    // m_mutex across the library calls.
    // A change made while a re-issue walks the registry (from onLog on the
    // walking thread, or from any other thread) is applied, in the order
    // made, when that walk ends: the walk issues the records it started with.
    // From onLog on a thread that finds m_mutex taken the call returns at
    // once and the holder applies the change when it lets go; everywhere
    // else the change is made when the call returns.
    int addSubscription(int32_t mid, const std::string& topic);
    void clearSubscriptions();
    void resubscribeAll();
    // A record with the QoS, MQTT 5 options and SUBSCRIBE properties of
    // options (SubscriptionOptions.h), checked as above; MOSQ_ERR_INVAL too
    // for a QoS or retain handling outside 0 to 2, and the library's code
    // (MOSQ_ERR_PROTOCOL) for a property that SUBSCRIBE does not carry. Its
    // mid starts at 0.
    // Under MQTT 3.1.1 and 3.1 the record is issued with its QoS alone,
    // which those carry, rather than not at all. A shared subscription
    // ("$share/GROUP/FILTER") is a record like any other: the broker hands
    // each message to one member of the group.
    int addSubscription(const std::string& topic, const SubscriptionOptions& options);
    // Removes every record of exactly this filter and, while connected,
    // unsubscribes it. Returns 0, MOSQ_ERR_NOT_FOUND when no record has it
    // (nothing is sent), the library's code of the unsubscribe (the records
    // are gone all the same), or MOSQ_ERR_INVAL from onLog, where the
    // unsubscribe would wait for the log lock that the library holds.
    int removeSubscription(const std::string& topic);
    // A copy of the record whose latest issue had identifier mid, as
    // onSubscribe receives it; none when no record has it. From onLog it
    // finds none while another thread holds the registry.
    std::optional<RegistryEntry> findSubscription(int32_t mid) const;

    // The TLS layer's key-password request, registered by setTls(); userdata is
    // the client handle. Copies the key password into buf without a
    // terminating zero and returns its length; returns 0 and leaves buf as it
    // is when the password does not fit in size bytes, and so the key cannot be
    // decrypted.
    static int passwordCallback(char* buf, int size, int rwflag, void* userdata);

    // The library handle, owned by this object and null before create(). Use
    // it for the library calls the class does not wrap (options, loop start
    // and stop, direct subscribe and unsubscribe); never destroy it.
    mosquitto* m_mosq = nullptr;
    // Set when disconnect() or reconnect() asks the library; cleared by a
    // disconnect callback and by a failed connect(). Starts true. Not read by
    // the class: state offered to callers.
    std::atomic<bool> m_bActive{true};
    // True from a connect callback, whatever its rc, to the next disconnect
    // callback.
    std::atomic<bool> m_bConnected{false};

protected:
    // Keeps the exception that a handler is throwing (call it from a catch
    // block) and applies the policy at the top, for a loop of a derived
    // class that calls handlers itself. bInsideLog: called from onLog.
    void keepHandlerException(const char* handler, bool bInsideLog) noexcept;

    std::list<SubscriptionRecord> m_subscriptions;  // guarded by m_mutex
    // Recursive: it is held while the re-issue calls into the library, whose
    // log callback runs a handler on the same thread, and a handler may use
    // the registry. A derived class that reads m_subscriptions under it sees
    // every change but those posted from onLog while it held the lock, which
    // the next registry operation applies.
    mutable std::recursive_mutex m_mutex;
    std::string m_strKeyPassword;

private:
    friend struct kelmosquitto::detail::Access;

    // Everything else the client keeps, one part per concern (client/detail/).
    std::unique_ptr<kelmosquitto::detail::Core> m_pCore;
};
