#pragma once

#include <pthread.h>

// Wakes a thread out of a blocking system call, such as the library's
// blocking TCP connect of a reconnect or its reconnect sleep, which nothing
// else ends early without touching a descriptor that another thread may have
// closed and the system handed to someone else meanwhile. The thread gets a
// real-time signal whose handler does nothing and is installed without
// SA_RESTART, so that the call fails with EINTR.
//
// The signal is SIGRTMAX - 1, or the highest real-time signal below it that
// has neither a handler nor SIG_IGN and is not blocked on the calling thread
// when prepare() first runs: a signal that the program already handles, or
// may take with sigwait or a signalfd, is never taken. SIGRTMAX itself is
// left alone, since valgrind keeps it for itself. Once the program puts its
// own handler on the signal taken, nothing is sent any more.
namespace kelmosquitto::detail::threadinterrupt {

// Installs the handler, once per process; false when no signal was free.
bool prepare();

// Lets the signal reach the calling thread, whatever mask it inherited.
void allowHere();

// Sends the signal to thread, which must not have been joined yet; does
// nothing when prepare() found no signal or the program has taken it over.
void send(pthread_t thread);
// What the handler does on the calling thread when the signal reaches it,
// besides failing the call at hand; null: nothing. It runs inside the
// handler, so it may make async-signal-safe calls only.
void setWorkHere(void (*work)());

}  // namespace kelmosquitto::detail::threadinterrupt
