#include "ConsolePause.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <initializer_list>

extern char** environ;

namespace {

// The shell has no "pause", so the command defines it first. On a terminal
// it drops keys typed ahead, then prompts and takes a single key, not a
// whole line. The key is read by a background dd that the shell waits for,
// since a trapped signal ends a wait at once but not a foreground command;
// the trap then ends dd too and puts the terminal back. The prompt's errors
// are left to the driver, which reports an unwritable output itself.
constexpr const char* kPauseCommand = R"sh(key_pid=
stop_key() {
  [ -z "$key_pid" ] || kill "$key_pid" 2>/dev/null
}
read_key() {
  dd bs=1 count=1 <&3 >/dev/null 2>&1 &
  key_pid=$!
  wait "$key_pid"
  key_pid=
}
pause() {
  exec 3<&0
  if [ -t 0 ]; then
    saved=$(stty -g)
    trap 'stop_key; stty "$saved"; exit 130' HUP INT TERM
    stty -icanon -echo min 0 time 0
    cat >/dev/null
    printf 'Press any key to continue . . . ' 2>/dev/null
    stty min 1
    read_key
    stty "$saved"
  else
    trap 'stop_key; exit 130' HUP INT TERM
    printf 'Press any key to continue . . . ' 2>/dev/null
    read_key
  fi
  echo 2>/dev/null
}
pause)sh";

// Signals that end the driver during the pause are passed on to its shell.
constexpr int kForwardedSignals[] = {SIGTERM, SIGHUP};

volatile sig_atomic_t s_nPauseSignal = 0;
volatile sig_atomic_t s_nPausePid = 0;

extern "C" void forwardToPause(int nSignal)
{
    s_nPauseSignal = nSignal;
    const pid_t pid = s_nPausePid;
    if (pid > 0) {
        kill(pid, nSignal);
    }
}

pid_t spawnPause(const sigset_t& childMask)
{
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigmask(&attributes, &childMask);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int nSignal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
        sigaddset(&defaults, nSignal);
    }
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char shell[] = "sh";
    char option[] = "-c";
    char* arguments[] = {shell, option, const_cast<char*>(kPauseCommand), nullptr};
    pid_t pid = -1;
    const int nSpawned = posix_spawn(&pid, "/bin/sh", nullptr, &attributes, arguments, environ);
    posix_spawnattr_destroy(&attributes);
    return nSpawned == 0 ? pid : -1;
}

}  // namespace

void runConsolePause()
{
    std::fflush(stdout);
    termios terminal {};
    const bool bTerminal = tcgetattr(STDIN_FILENO, &terminal) == 0;

    // As the command processor's callers do, the driver leaves the keyboard's
    // interrupt to the pause while it waits.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction oldInterrupt {};
    struct sigaction oldQuit {};
    sigaction(SIGINT, &ignore, &oldInterrupt);
    sigaction(SIGQUIT, &ignore, &oldQuit);

    // Blocked until the shell's pid is known, so that none is lost.
    sigset_t forwarded;
    sigemptyset(&forwarded);
    for (const int nSignal : kForwardedSignals) {
        sigaddset(&forwarded, nSignal);
    }
    sigset_t oldMask;
    pthread_sigmask(SIG_BLOCK, &forwarded, &oldMask);
    struct sigaction forward {};
    forward.sa_handler = forwardToPause;
    sigemptyset(&forward.sa_mask);
    struct sigaction oldActions[sizeof kForwardedSignals / sizeof kForwardedSignals[0]] {};
    for (std::size_t i = 0; i < sizeof kForwardedSignals / sizeof kForwardedSignals[0]; ++i) {
        sigaction(kForwardedSignals[i], nullptr, &oldActions[i]);
        // A signal the driver was started to ignore (nohup) stays ignored.
        if (oldActions[i].sa_handler != SIG_IGN) {
            sigaction(kForwardedSignals[i], &forward, nullptr);
        }
    }

    const pid_t pid = spawnPause(oldMask);
    s_nPausePid = pid;
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    if (pid > 0) {
        int nStatus = 0;
        while (waitpid(pid, &nStatus, 0) < 0 && errno == EINTR) {
        }
    }
    s_nPausePid = 0;

    for (std::size_t i = 0; i < sizeof kForwardedSignals / sizeof kForwardedSignals[0]; ++i) {
        sigaction(kForwardedSignals[i], &oldActions[i], nullptr);
    }
    sigaction(SIGINT, &oldInterrupt, nullptr);
    sigaction(SIGQUIT, &oldQuit, nullptr);

    const int nSignal = s_nPauseSignal;
    if (nSignal != 0) {
        // The shell has put the terminal back; this covers a shell that could
        // not. Only from the foreground, where it cannot stop the driver.
        if (bTerminal && tcgetpgrp(STDIN_FILENO) == getpgrp()) {
            tcsetattr(STDIN_FILENO, TCSANOW, &terminal);
        }
        std::fflush(stdout);
        signal(nSignal, SIG_DFL);
        raise(nSignal);
    }
}
