#include "ConsolePause.h"

#include <cstdio>
#include <cstdlib>

namespace {

// The shell has no "pause", so the command defines it first. On a terminal
// it drops keys typed ahead, then prompts and takes a single key, not a
// whole line.
constexpr const char* kPauseCommand = R"sh(pause() {
  if [ -t 0 ]; then
    saved=$(stty -g)
    trap 'stty "$saved"; exit 130' HUP INT TERM
    stty -icanon -echo min 0 time 0
    cat >/dev/null
    printf 'Press any key to continue . . . '
    stty min 1
    dd bs=1 count=1 >/dev/null 2>&1
    stty "$saved"
  else
    printf 'Press any key to continue . . . '
    dd bs=1 count=1 >/dev/null 2>&1
  fi
  echo
}
pause)sh";

}  // namespace

void runConsolePause()
{
    std::fflush(stdout);
    const int status = std::system(kPauseCommand);
    (void)status;
}
