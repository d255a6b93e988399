#pragma once

#include <kelmosquitto/KelMosquitto.h>

#include <sys/select.h>

#include <string>

// The library's own network loop (mosquitto_loop, and so mosquitto_loop_start
// and mosquitto_loop_forever, and MyKelMosquitto::startThread) waits with
// select, which takes no descriptor at or above FD_SETSIZE: for such a socket
// the loop returns MOSQ_ERR_INVAL at once, and mosquitto_loop_start's thread
// ends without a callback or a log line. DrainingLoop and LoopGroup wait with
// poll and epoll, which have no such limit.
class SelectLimit {
public:
    static constexpr int kLimit = FD_SETSIZE;

    // Whether the library's own loop can wait on the handle's socket (true
    // when none is open). The library's private wake-up pair, made with the
    // handle and older than the socket, is lower still.
    static bool fits(mosquitto* mosq);
    // "KelMosquitto: the socket's descriptor N is at or above FD_SETSIZE
    // (1024), which LOOP cannot wait on (it uses select): run this client
    // under a DrainingLoop or a LoopGroup"
    static std::string line(int sock, const std::string& loop);
    // When client's socket does not fit and no DrainingLoop or LoopGroup
    // serves it: ends the connect attempt under way with MOSQ_ERR_INVAL and
    // that line as its reason (waitConnected and connectWithOutcome's
    // callback get it), and gives the line to onLog at MOSQ_LOG_ERR, once per
    // socket. True when the socket does not fit and no such loop serves it.
    // KelMosquitto::waitConnected asks this itself, naming the library's loop.
    static bool refuse(KelMosquitto& client, const std::string& loop);
};
