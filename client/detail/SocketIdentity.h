#pragma once

#include <mosquitto.h>

#include <cstdint>

// Ends a connection that never came up, without touching a descriptor that
// the library may have closed meanwhile and the system handed to someone
// else: the socket is named by an identity that no other socket shares, taken
// when no other thread can close it, and checked on a duplicate of the
// descriptor before anything is done.
namespace kelmosquitto::detail::socketidentity {

// The identity of the handle's socket now, 0 when it has none. Call only
// where no other thread can close that socket.
uint64_t of(mosquitto* mosq);

// Shuts the handle's socket down, so that the library's loop sees it end,
// if it is still the socket that identity names; true then. Safe from any
// thread.
bool shutDownIfSame(mosquitto* mosq, uint64_t identity);
// For a socket that a shutdown does not end: libmosquitto 2.0.11 keeps a TLS
// connection whose handshake could not write (the peer reset it), taking
// the failure for a handshake still under way, until keep-alive. Put in its
// place, an empty file gives the handshake an end of file, at which the
// library closes it. Only on the thread that runs the handle's loop, where
// the library cannot close the socket meanwhile, and from a signal handler
// there: it makes async-signal-safe calls only.
void replaceHereIfSame(mosquitto* mosq, uint64_t identity);

}  // namespace kelmosquitto::detail::socketidentity
