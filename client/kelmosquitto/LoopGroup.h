#pragma once

#include <kelmosquitto/BrokerList.h>
#include <kelmosquitto/KelMosquitto.h>
#include <kelmosquitto/LoopEnd.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

namespace kelmosquitto::detail {
class GroupCore;
}  // namespace kelmosquitto::detail

// The network loop for many KelMosquitto clients on a few threads of its
// own: thousands of clients in one process, each served as a DrainingLoop
// serves one (DrainingLoop.h says what that gives: the read-ahead drain,
// attempts bounded by the connect timeout, broker lists with failover and
// protocol fallback, the orderly close, outcomes), without a thread, a
// wake descriptor and a wake-up a second per client.
//
// How it works: each thread waits on an epoll set of its clients' sockets,
// one wake descriptor (an eventfd) for the whole thread, and a timer list:
// a client's next wake is its reconnect delay, its connect timeout or its
// keep-alive work (a quarter of its keep-alive, at least 250 ms apart), so
// an idle client costs a wake every keep-alive/4 seconds, none with a
// keep-alive of 0. A client costs its socket and the two descriptors of
// the library's own wake-up pair, which every handle has.
//
// Spreading: add() puts a client on the thread that serves the fewest at
// that moment; it stays there until it leaves. All of a client's handlers
// (and its onOutcome callbacks) run on that thread, one at a time, never on
// two threads at once; onLog also runs on a thread whose library call logs,
// as KelMosquitto.h says.
//
// Neighbours: the clients of a thread are served one after the other. A
// handler that takes long holds every other client of its thread for that
// long (their messages wait in their sockets, their keep-alives and
// timeouts run late); a client under a flood reads at most 1,024 packets
// before the next client's turn. A disconnect() with its orderly close
// holds its thread until the broker has closed (on a live link a few
// milliseconds, KelMosquitto::kCloseTimeout at most). Move slow work off
// the handlers.
//
// What differs from DrainingLoop:
// - Host names: the library looks the broker's name up with a blocking
//   getaddrinfo at the start of each attempt, on the group's thread; a
//   resolver that does not answer holds the thread's clients. Give
//   addresses, or names from /etc/hosts, to a group of many clients.
// - A client ends its service where DrainingLoop::run() would return, and
//   leaves the group: after its disconnect() (once the close is done), the
//   broker's DISCONNECT, an error that ends run(), a handler that throws,
//   remove() and stop(). The OnEnd callback is told, on the client's thread
//   (for stop(), on the thread that served it); the connection stays as it
//   is, as after run() returned, and the client may be added again, or
//   driven by another loop.
// - No dead-link timeout (DrainingLoop::setDeadLinkTimeout): a silent
//   link is found by the keep-alive, as under the library's loop.
// - A handler that throws ends that client's service alone; the exception
//   goes to OnEnd (Ended::failure), or, without an OnEnd, onLog gets
//   "HANDLER threw: WHAT; the client leaves its LoopGroup" at MOSQ_LOG_ERR.
//
// The client's handle is in the library's threaded mode while it is in the
// group, as under DrainingLoop: the wrapper's own calls wake its thread; a
// library call made directly on m_mosq from another thread leaves its
// packet for the client's next wake (a quarter of the keep-alive at most).
// Call connect() (or set a broker list) before add(), and no connect(),
// reconnect() or other loop on the handle while it is in the group.
class LoopGroup {
public:
    // Why a client left the group, and with what code: as
    // DrainingLoop::run()'s return, lastEnd() and lastReasonCode().
    struct Ended {
        int rc = 0;
        LoopEnd end = LoopEnd::None;
        int reasonCode = 0;
        std::exception_ptr failure;  // LoopEnd::HandlerThrew: what the handler threw
    };
    using OnEnd = std::function<void(KelMosquitto& client, const Ended& ended)>;

    // What a client's service uses, as DrainingLoop's setters set it.
    struct ClientSettings {
        BrokerList brokers;  // empty: connect()'s broker
        std::chrono::milliseconds connectTimeout{10000};
        bool bProtocolFallback = false;
    };

    // Starts threads threads (at least one). onEnd may be empty.
    explicit LoopGroup(unsigned threads, OnEnd onEnd = {});
    // stop().
    ~LoopGroup();
    LoopGroup(const LoopGroup&) = delete;
    LoopGroup& operator=(const LoopGroup&) = delete;

    // Puts client (which must have a handle and outlive its time in the
    // group) into the group; its service starts at once on its thread, with
    // the first attempt when no connection is open (at once to a list, after
    // the reconnect delay to connect()'s broker, as DrainingLoop::run()).
    // Any thread, handlers included. Returns 0, MOSQ_ERR_INVAL for a client
    // without a handle, one that is in the group already, or after stop(),
    // and MOSQ_ERR_ERRNO when the group's threads could not be made.
    int add(KelMosquitto& client);
    int add(KelMosquitto& client, const ClientSettings& settings);
    // Ends client's service as DrainingLoop::stop() does (the connection
    // stays as it is) and takes it out of the group. Off the group's
    // threads it returns once the client is out, OnEnd told; from a group
    // thread (a handler) it returns at once and the client leaves after the
    // pass at hand. False when client is not in the group.
    bool remove(KelMosquitto& client);
    // Ends every client's service as remove() does, within a poll of each
    // thread (an orderly close under way is cut short), and ends the
    // threads; the group takes no client afterwards. Not from a handler.
    void stop();

    // Clients in the group now, and its threads.
    std::size_t size() const;
    unsigned threads() const;

private:
    std::unique_ptr<kelmosquitto::detail::GroupCore> m_pCore;
};
