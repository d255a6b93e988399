#pragma once

#include <mosquitto.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace kelmosquitto::detail {

class Failover;
class LoopLink;

// The steps of a draining loop's pass over one connection, shared by
// DrainingLoop and LoopGroup: the reads that empty the socket and the TLS
// object, read-ahead on the library's TLS object, the end of an attempt
// that takes too long, and the note on a session the broker did not keep.
namespace drainpass {

// How often a loop runs the library's keep-alive work (mosquitto_loop_misc)
// on an idle connection with that keep-alive in seconds: four times a
// keep-alive, so that a PINGREQ goes out within 1.25 keep-alives of the
// last packet, inside the broker's 1.5; never more often than every 250 ms.
std::chrono::milliseconds keepAliveWork(int32_t keepalive);
// Reads until the socket and the TLS object hold no whole packet, or a
// pass's share is read (then bMoreToRead is set); returns the code of a
// failed read. A stop or a requested disconnect ends the reads. A pass of
// many packets has the TLS object's writes batched from then on
// (WriteBatch.h), since it queues as many acknowledgements.
int readAll(mosquitto* mosq, const std::atomic<bool>& stop, const LoopLink& link,
            bool& bMoreToRead);
// Whether a TLS object holds whole records that poll does not see.
bool recordsHeld(mosquitto* mosq);
// The connection's TLS object with read-ahead on; null without TLS.
SSL* readAheadOn(mosquitto* mosq);
// Whether the library has packets queued or the batch holds records.
bool wantsWrite(mosquitto* mosq);
// The library's write of what it has queued, then the batch's flush. With
// bLast (a disconnect was asked for) the batch writes through from now on.
int write(mosquitto* mosq, bool bLast);
// The batch's flush alone (after reads, which may answer with a record).
void flushHeld(mosquitto* mosq);
// Read-ahead off and the batch writing through, for the library's loops.
void readAheadOff(mosquitto* mosq);
// Ends the attempt at hand, which has no CONNACK yet, reporting code
// through onDisconnect; returns code.
int endAttempt(mosquitto* mosq, LoopLink& link, int code);
// The connection is up: tells the program, through onLog with the prefix
// who, when the broker kept no session for a reconnecting client.
void noteUp(LoopLink& link, const Failover& failover, bool& bEverUp, const char* who);

}  // namespace drainpass

}  // namespace kelmosquitto::detail
