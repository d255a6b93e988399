#pragma once

#include <openssl/ssl.h>

namespace kelmosquitto::detail {

// Fewer TLS writes in a drain: libmosquitto writes each packet it has
// queued (every PUBACK of a drained backlog) as a TLS record of its own,
// one write each, and the broker reads one record per wake-up once it has
// sent its backlog. A filter under the library's TLS object, as its write
// side, holds the records of one loop write and sends them in one write
// when the loop flushes. The certificates, the records and the packets stay
// the library's. What is held when the library frees the TLS object (its
// DISCONNECT and close_notify) goes out then, as far as the socket takes it.
namespace writebatch {

// Puts the filter under ssl's writes once its handshake is done, or makes
// one that is there batch again. False if it could not be made.
bool install(SSL* ssl);
// Writes what is held; true once nothing is held (false: the socket is
// full, or broke and what was held is dropped; the reads then see the end).
bool flush(SSL* ssl);
// From now on writes go straight to the socket, once what is held is out,
// so that the library keeps what the socket does not take: for the last
// packets, a DISCONNECT, which the library follows with its close, and
// when the loop hands the connection back to the library's own loops.
void writeThrough(SSL* ssl);
// Bytes held for the next flush.
bool pending(SSL* ssl);

}  // namespace writebatch

}  // namespace kelmosquitto::detail
