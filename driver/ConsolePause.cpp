#include "ConsolePause.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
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
// the trap then ends dd too, puts the terminal back and exits with the
// signal's status. A prompt that cannot be written gives status 74, for the
// driver to report.
constexpr const char* kPauseCommand = R"sh(key_pid=
saved=
output_failed=
end_by() {
  [ -z "$key_pid" ] || kill "$key_pid" 2>/dev/null
  [ -z "$saved" ] || stty "$saved"
  exit "$1"
}
trap 'end_by 129' HUP
trap 'end_by 130' INT
trap 'end_by 131' QUIT
trap 'end_by 143' TERM
trap '' PIPE
read_key() {
  dd bs=1 count=1 <&3 >/dev/null 2>&1 &
  key_pid=$!
  wait "$key_pid"
  key_pid=
}
say() {
  printf '%s' "$1" 2>/dev/null || output_failed=1
}
pause() {
  exec 3<&0
  if [ -t 0 ]; then
    saved=$(stty -g)
    stty -icanon -echo min 0 time 0
    cat >/dev/null
    say 'Press any key to continue . . . '
    stty min 1
    read_key
    stty "$saved"
  else
    say 'Press any key to continue . . . '
    read_key
  fi
  say '
'
  [ -z "$output_failed" ] || exit 74
}
pause)sh";
constexpr int kPromptNotWritten = 74;

// During the pause the keyboard's interrupt and quit are left to the pause,
// as the command processor's callers do, and a SIGTERM or SIGHUP is passed
// on to it. Whichever of them ends the pause then ends the driver too.
constexpr int kPauseSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
constexpr std::size_t kPauseSignalCount = sizeof kPauseSignals / sizeof kPauseSignals[0];

bool isForwarded(int nSignal)
{
    return nSignal == SIGTERM || nSignal == SIGHUP;
}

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

// Descriptors other than the standard three stay with the driver: a lock
// that the driver's caller shares with it must not outlive the driver in
// the pause's processes.
void closeInheritedDescriptors()
{
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) {
        return;
    }
    const long nMax = sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (nMax > 0 && nMax < 65536 ? nMax : 65536); ++fd) {
        close(fd);
    }
}

// Between fork and exec only async-signal-safe calls.
pid_t spawnPause(const sigset_t& childMask, const sigset_t& childDefaults)
{
    char shell[] = "sh";
    char option[] = "-c";
    char* arguments[] = {shell, option, const_cast<char*>(kPauseCommand), nullptr};
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (const int nSignal : kPauseSignals) {
        if (sigismember(&childDefaults, nSignal) == 1) {
            sigaction(nSignal, &byDefault, nullptr);
        }
    }
    // A driver that dies without its handlers running (SIGKILL) hangs up on
    // the pause, whose trap then ends the key's reader and restores the
    // terminal.
    prctl(PR_SET_PDEATHSIG, SIGHUP);
    if (getppid() != parent) {
        _exit(129);
    }
    closeInheritedDescriptors();
    sigprocmask(SIG_SETMASK, &childMask, nullptr);
    execve("/bin/sh", arguments, environ);
    _exit(127);
}

// Waits for the pause and gives its exit status, or 0 when it could not run
// or did not exit by itself.
int waitForPause(pid_t pid)
{
    if (pid <= 0) {
        return 0;
    }
    int nStatus = 0;
    while (waitpid(pid, &nStatus, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 0;
}

}  // namespace

bool runConsolePause()
{
    std::fflush(stdout);
    termios terminal {};
    const bool bTerminal = tcgetattr(STDIN_FILENO, &terminal) == 0;

    // Blocked until the shell's pid is known, so that none is lost.
    sigset_t forwarded;
    sigemptyset(&forwarded);
    for (const int nSignal : kPauseSignals) {
        if (isForwarded(nSignal)) {
            sigaddset(&forwarded, nSignal);
        }
    }
    sigset_t oldMask;
    pthread_sigmask(SIG_BLOCK, &forwarded, &oldMask);

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction forward {};
    forward.sa_handler = forwardToPause;
    sigemptyset(&forward.sa_mask);
    struct sigaction oldActions[kPauseSignalCount] {};
    // What the driver was started to ignore (nohup, a background job) stays
    // ignored, in the pause as well.
    sigset_t childDefaults;
    sigemptyset(&childDefaults);
    for (std::size_t i = 0; i < kPauseSignalCount; ++i) {
        const int nSignal = kPauseSignals[i];
        sigaction(nSignal, nullptr, &oldActions[i]);
        if (oldActions[i].sa_handler != SIG_IGN) {
            sigaddset(&childDefaults, nSignal);
            sigaction(nSignal, isForwarded(nSignal) ? &forward : &ignore, nullptr);
        }
    }

    const pid_t pid = spawnPause(oldMask, childDefaults);
    s_nPausePid = pid;
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    const int nExit = waitForPause(pid);
    s_nPausePid = 0;

    for (std::size_t i = 0; i < kPauseSignalCount; ++i) {
        sigaction(kPauseSignals[i], &oldActions[i], nullptr);
    }

    int nSignal = s_nPauseSignal;
    // The pause's trap of an interrupt or quit, which the driver ignored.
    for (const int nKeyboard : {SIGINT, SIGQUIT}) {
        if (nSignal == 0 && nExit == 128 + nKeyboard &&
            sigismember(&childDefaults, nKeyboard) == 1) {
            nSignal = nKeyboard;
        }
    }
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
    return nExit != kPromptNotWritten;
}
