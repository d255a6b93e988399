#include "ThreadInterrupt.h"

#include <signal.h>

#include <cerrno>

#include <mutex>

namespace kelmosquitto::detail::threadinterrupt {

namespace {

// Set on the thread itself before any signal can come, so that the handler
// finds it allocated.
thread_local void (*t_work)() = nullptr;

extern "C" void ignoreInterrupt(int)
{
    if (t_work != nullptr) {
        const int nErrno = errno;
        t_work();
        errno = nErrno;
    }
}

int s_nSignal = 0;  // set once, under s_once
std::once_flag s_once;

bool handlerIsOurs(int nSignal)
{
    struct sigaction current {};
    return sigaction(nSignal, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
           current.sa_handler == ignoreInterrupt;
}

void install()
{
    struct sigaction action {};
    action.sa_handler = ignoreInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the blocking call must fail
    // A signal that this thread blocks may be one that the program takes
    // with sigwait or a signalfd: a handler would steal it.
    sigset_t blocked;
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    for (int nSignal = SIGRTMAX - 1; nSignal >= SIGRTMIN; --nSignal) {
        struct sigaction current {};
        if (sigismember(&blocked, nSignal) == 1 || sigaction(nSignal, nullptr, &current) != 0 ||
            (current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) {
            continue;
        }
        if (sigaction(nSignal, &action, nullptr) == 0) {
            s_nSignal = nSignal;
            return;
        }
    }
}

int chosen()
{
    std::call_once(s_once, install);
    return s_nSignal;
}

}  // namespace

bool prepare()
{
    return chosen() != 0;
}

void allowHere()
{
    const int nSignal = chosen();
    if (nSignal == 0) {
        return;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, nSignal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void send(pthread_t thread)
{
    const int nSignal = chosen();
    if (nSignal != 0 && handlerIsOurs(nSignal)) {
        pthread_kill(thread, nSignal);
    }
}

void setWorkHere(void (*work)())
{
    t_work = work;
}

}  // namespace kelmosquitto::detail::threadinterrupt
