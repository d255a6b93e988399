#pragma once

#include <kelmosquitto/BrokerList.h>
#include <kelmosquitto/KelMosquitto.h>
#include <kelmosquitto/LoopEnd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace kelmosquitto::detail {
class AttemptRound;
class Failover;
class LoopLink;
}  // namespace kelmosquitto::detail

// A network loop for a KelMosquitto client that reads every packet the socket
// and the TLS layer hold before it waits again; run it on a thread of the
// program's in place of mosquitto_loop_forever or mosquitto_loop_start.
//
// When to use it: a program that receives floods, above all over TLS. The
// library's own loop goes back to its wait after every packet, and OpenSSL
// reads each TLS record in two system calls, so a message costs about three
// reads and a select. This loop turns on OpenSSL's read-ahead, which fetches
// many records in one read, and reads on while the TLS object holds data, so
// that a flood costs a read per socket buffer and a wait per burst. Without
// TLS it still reads the socket empty before it waits.
//
// What it costs and what it asks:
// - A thread of the program's, which run() holds until the loop ends; every
//   handler runs on it, as with the library's loop.
// - From construction to destruction the handle is in the library's threaded
//   mode (mosquitto_threaded_set): library calls on other threads queue
//   their packets, and only this loop writes, so that no thread writes to
//   the TLS object while this one reads from it. The wrapper's own calls
//   (publish, disconnect, resubscribeAll) wake the loop. A library call made
//   directly on m_mosq from another thread (mosquitto_publish,
//   mosquitto_subscribe...) must be followed by wake(), or its packet waits
//   for the loop's next pass: up to a quarter of the keep-alive, for an idle
//   loop wakes only for its keep-alive work. Calls from handlers need
//   nothing. Do not run another loop on the handle (mosquitto_loop_start,
//   MyKelMosquitto::startThread) while this object lives, bind one
//   DrainingLoop to a client at a time, and call connect() and reconnect()
//   only while run() does not run: those touch the socket that run() reads.
//   Stop a loop of the library's before making this object. Only the
//   wrapper's disconnect() and stop() end a wait for a reconnect: a direct
//   mosquitto_disconnect on m_mosq is not seen there (the library keeps its
//   state to itself), and the loop reconnects.
// - Read-ahead is turned on on the TLS object that libmosquitto made, for
//   each connection, and off again when run() returns. The certificates and
//   their checks stay the library's; this loop owns no TLS context. The
//   library's own loops must not drive a connection while read-ahead is on:
//   they check only SSL_pending, which does not count read-ahead data, and
//   the last message of a burst would wait until the next packet comes.
// - The writes are batched too, once a pass has read many packets (a
//   drain of large messages, a packet or two a pass, measured slower
//   with the batch): a filter under the library's TLS object holds the records of one of the
//   loop's writes (every PUBACK of a pass) and sends them in one write, so
//   that a broker that reads a record per wake-up reads them all at once.
//   The DISCONNECT after a disconnect() goes out unbatched, and when run()
//   returns the filter writes straight through for the library's loops.
//
// What it does like the library's loop: it writes what the library has
// queued, runs mosquitto_loop_misc (keep-alive) while connected, and after a lost connection waits the delay set with
// setReconnectDelay (growing up to its maximum as the library computes it)
// and reconnects, again and again until it succeeds. It ends where the
// library's loop ends. Unlike the library's loop it does not wake every
// second: an idle connection wakes four times a keep-alive (every 15 s at
// 60 s, at most every 250 ms), often enough for the PINGREQ to go out
// within 1.25 keep-alives of the last packet, and an idle loop costs a
// fraction of the CPU. One difference: when a TLS connection breaks off (a
// broker that is killed gives OpenSSL an unexpected end of file), the
// library's loop sees errno EPROTO and ends, with MOSQ_ERR_CONN_LOST; this
// loop reconnects there, as after a lost plain connection. A failed TLS
// handshake still ends it (MOSQ_ERR_TLS), and so does a client certificate
// that the broker refuses, which shows as a lost connection right after the
// handshake: the library's error line names the broker's alert, and no
// retry would mend it (KelMosquitto::waitConnected and connectWithOutcome
// give the reason).
//
// Reaching a broker in bounded time. Each reconnect is non-blocking
// (mosquitto_reconnect_async, or mosquitto_connect_bind_async for another
// broker of a list): the TCP connect, the TLS handshake and the wait for
// CONNACK run inside this loop and together take at most the connect
// timeout (setConnectTimeout, 10 s by default). An attempt past it is ended
// with onDisconnect(MOSQ_ERR_TIMEOUT) and the loop goes on as after any
// failed attempt; after a cut heals the client is connected again within
// the reconnect delay plus one connect timeout. The keep-alive counts only
// from CONNACK on, so a slow attempt never gets its new connection closed
// for keep-alive. The attempt of a connect() made before run() is bounded
// from run()'s start; connect() itself blocks in its TCP connect as the
// library's does. The host name: the library looks it up with a blocking
// getaddrinfo at the start of each attempt, which nothing interrupts. For a
// broker of a list given by name, the loop first looks the name up itself,
// within the connect timeout and interruptible by a stop (on a short-lived
// thread of its own); an unanswered lookup ends the attempt with
// MOSQ_ERR_TIMEOUT. The library's own lookup follows, for the library keeps
// the name to check a TLS broker's certificate against it (given an
// address instead, it would check the address): it is not bounded, but
// comes right after the resolver has answered the same question. The
// broker of connect() (no list) is looked up by the library alone: a
// resolver that does not answer holds the loop, and every stop, for its own
// timeout (about a minute). Addresses, and names in /etc/hosts, are never
// held up.
//
// What a stop takes, in every state (connected, with the link cut, in the
// reconnect delay, in a TCP connect, in a TLS handshake that stalls,
// waiting for CONNACK, in the loop's own name lookup): stop() and the
// wrapper's disconnect() make run() return within about a poll (measured:
// under 4 ms), never waiting for the network. A disconnect() while
// connected sends DISCONNECT first (a cut link takes it into the socket's
// buffer; one that a broker reading nothing leaves behind a full socket is
// given up at the disconnect's bound, KelMosquitto::kCloseTimeout, with
// onDisconnect(MOSQ_ERR_TIMEOUT)); during an attempt it ends the attempt at
// once with onDisconnect(0). The library's own name lookup above is the one
// exception.
//
// A broker that floods and reads nothing of the client's: once the loop has
// read a MiB while the socket took none of its writes, or the broker's
// receive window stayed shut, it reads nothing more until the broker reads
// again, so that the acknowledgements it owes (and QoS 2 messages waiting
// for their PUBREL) stay bounded; onLog says so (MOSQ_LOG_NOTICE).
//
// A list of brokers (setBrokers, BrokerList.h). When an attempt fails or a
// connection is lost, the next attempt goes to the next broker at once; the
// reconnect delay, and its growth, apply only after a whole round of the
// list has failed. A connection that ends within a second of its CONNACK
// (and so of the registry's re-issue) counts as a failed attempt of that
// broker, so a node that accepts and then refuses does not hold the client
// in a connect storm. The registry is re-issued on the new broker by the
// wrapper as on any connect. QoS 1 and 2 messages that the handle holds
// unacknowledged go to the new broker again (at least once, as MQTT allows:
// one that the old broker had already passed on comes twice), as do the
// ones published while no broker was connected. The session is the new
// broker's: onConnect's flags bit 0 (session present) tells whether it kept
// one; when a client with a fixed client id reconnects and finds none, the
// loop also says so through onLog (MOSQ_LOG_NOTICE), since the broker then
// has nothing that was queued for the client while it was away. Under MQTT
// 5 the CONNECT properties of connect() (the Session Expiry Interval that
// keeps a persistent session) go to connect()'s broker alone: libmosquitto
// 2.0.11 has no non-blocking connect that takes properties, and a connect
// to another broker drops them, so there the session ends with the
// connection.
//
// Protocol fallback (setProtocolFallback, off by default): for a client set
// to MQTT 5 (mosquitto_int_option MOSQ_OPT_PROTOCOL_VERSION), a broker that
// refuses MQTT 5, with CONNACK 132 (1 from an MQTT 3.1.1 broker) or by
// closing the connection before CONNACK, is tried again at once with MQTT
// 3.1.1, and keeps that for the rest of the loop's life. The loop sets the
// protocol on the handle before every attempt while it is on.
//
// A dead link (setDeadLinkTimeout, off by default): a connection on which
// nothing is read for the timeout while an acknowledgement is awaited (a
// frozen broker, a link that drops everything) ends with
// onDisconnect(MOSQ_ERR_KEEPALIVE), and the loop goes on to the next broker:
// about 2 s with 2 s, where the keep-alive takes 1.5 times its interval. A
// connection that awaits nothing is probed after half the timeout of
// silence (an UNSUBSCRIBE of "kelmosquitto/link-probe", whose UNSUBACK the
// program never sees), so it ends within twice the timeout at most. A
// broker silent that long while alive is left too (docs/library.md).
class DrainingLoop {
public:
    // Binds the loop to client, which must have a handle (create()) and must
    // outlive this object, and puts the handle into threaded mode.
    explicit DrainingLoop(KelMosquitto& client);
    // Takes the handle out of threaded mode. Never while run() runs.
    // A disconnect() made after run() returned, whose DISCONNECT no run()
    // has sent, is sent here and ends as in run(): the broker reads it to
    // the end (up to KelMosquitto::kCloseTimeout, 0.75 s, for the writes and as
    // long for the broker's close). Any other connection stays as it is,
    // for the library's loop to go on with. Destroying the client while it
    // is still connected closes at once, with no DISCONNECT: the broker
    // takes it as a lost connection (the will goes out) and, with messages
    // still coming in, loses the acknowledgements it has not read yet.
    ~DrainingLoop();
    DrainingLoop(const DrainingLoop&) = delete;
    DrainingLoop& operator=(const DrainingLoop&) = delete;

    // Runs the network loop on the calling thread; call after connect(), or
    // after setBrokers() without it: then run() makes the first attempt at
    // once, to the first broker of the order. Returns 0 after stop(), and
    // once a disconnect() the program asked for is done (or at once, when
    // it came while there was no connection, or no CONNACK yet): the broker
    // has read the DISCONNECT and all before it, acknowledgements included,
    // and closed, or KelMosquitto::kCloseTimeout (0.75 s) has passed.
    // From the disconnect() on it reads nothing (the library would take a
    // PUBLISH as a protocol error and close without the DISCONNECT): what
    // was not received stays with the broker for the next session.
    // Returns 0 too when the broker ends the connection with DISCONNECT,
    // where the library's loop ends as well. Otherwise it returns the code
    // of an error that the library's loop also ends on: MOSQ_ERR_NOMEM,
    // PROTOCOL (an MQTT 5 refusal of the CONNECT), INVAL, NOT_FOUND, TLS,
    // PAYLOAD_SIZE, NOT_SUPPORTED, AUTH, ACL_DENIED, UNKNOWN, EAI, PROXY;
    // with a list of two or more brokers, only once every broker of a round
    // ended its attempt so. MOSQ_ERR_INVAL at once for a client without a
    // handle, or when a reconnect finds nothing to connect to, MOSQ_ERR_TLS
    // when a reconnect's handshake fails within the call or the broker
    // refuses the client certificate, and MOSQ_ERR_ERRNO when the loop's
    // wake could not be made or the wait for a reconnect fails. A lost
    // connection is not an end: it reconnects. The connection stays as it
    // is when run() returns (an attempt too: the next run() goes on with it,
    // with a fresh connect timeout); run() may be called again.
    // lastEnd() tells the three ends that return 0 apart. A handler that
    // throws ends the pass at hand; run() then rethrows its exception once
    // the library's calls have returned, with the connection as it is.
    int run();
    // Why the latest run() returned (LoopEnd.h), and the broker's reason
    // code when that was its DISCONNECT (for example 142, session taken
    // over; reasonText() of ErrorText.h names it), else 0. Read them on the
    // thread that called run(), or after it.
    LoopEnd lastEnd() const { return m_lastEnd; }
    int lastReasonCode() const { return m_nLastReasonCode; }
    // Makes run() return within a poll of the loop, in every state but the
    // library's own name lookup (see above). Any thread, handlers included.
    // A stop made while run() does not run makes the next run() return at
    // once.
    // It is the "stop now" path, and leaves the connection up: the
    // acknowledgements of the messages read so far are written, as far as
    // the socket takes them, and reach the broker while the connection
    // lasts; messages not read yet are not acknowledged, and the broker
    // sends them again to the session later, as MQTT allows. To end cleanly
    // after a stop, call disconnect(), then run() once more or destroy this
    // object: either sends the DISCONNECT and closes in order. A stop made
    // after a disconnect() cuts its close short, also while it waits: the
    // connection then closes at once, as the library's own close would.
    void stop();
    // Tells the loop that a library call made directly on m_mosq from another
    // thread has queued a packet, so that it goes out now. Any thread.
    void wake();

    // The longest time from the start of a connection attempt to its
    // CONNACK; 10 s until set. A timeout of 0 or less is taken as 1 ms.
    // Any thread; an attempt under way keeps the timeout it started with.
    void setConnectTimeout(std::chrono::milliseconds timeout);
    std::chrono::milliseconds connectTimeout() const;
    // The brokers to connect to, in place of connect()'s host and port; an
    // empty list goes back to connect()'s broker alone. Call while run()
    // does not run. The list is copied; its round starts anew.
    void setBrokers(const BrokerList& brokers);
    // The broker of the connection or attempt at hand, as given to the
    // list: in onConnect, the one that answered. An empty host without a
    // list. Any thread.
    BrokerAddress broker() const;
    // Off by default; see above. Call while run() does not run.
    void setProtocolFallback(bool bOn);
    // See above; 0 (the default) for none. A connection keeps the one it started with.
    void setDeadLinkTimeout(std::chrono::milliseconds silence);
    std::chrono::milliseconds deadLinkTimeout() const;

private:
    // What serve() saw of its connection.
    struct Served {
        bool bUp = false;  // a CONNACK with rc 0 came
        std::chrono::steady_clock::time_point upAt;
        bool bAnswered = false;  // any CONNACK came
    };

    int loop();
    // Sets lastEnd() and lastReasonCode() for a loop() that returned rc.
    void noteEnd(int rc, bool bHandlerThrew);
    // Serves one connection until stop() or its end; returns the code that
    // ended it (0 for a stop or a disconnect).
    int serve(Served& served);
    // Waits the library's reconnect delay when bDelay, then starts an
    // attempt, until one starts (true); false when run() must end, with rcEnd.
    bool reconnectAfterDelay(bool bDelay, int& rcEnd);
    // Writes a DISCONNECT that disconnect() queued after run() returned.
    void sendRequestedDisconnect();

    KelMosquitto& m_client;
    mosquitto* m_mosq;
    std::atomic<bool> m_bStop{false};
    std::atomic<int64_t> m_nConnectTimeoutMs{10000};
    std::atomic<int64_t> m_nDeadLinkMs{0};
    std::unique_ptr<kelmosquitto::detail::Failover> m_pFailover;
    std::unique_ptr<kelmosquitto::detail::AttemptRound> m_pRound;
    bool m_bEverUp = false;  // a connection of this loop had its CONNACK
    LoopEnd m_lastEnd = LoopEnd::None;
    int m_nLastReasonCode = 0;
    // The binding to m_client: its wake, stop and attempt notes.
    std::unique_ptr<kelmosquitto::detail::LoopLink> m_pLink;
};
