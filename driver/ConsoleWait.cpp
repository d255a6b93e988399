/*
 * Blocks the calling thread in getchar; one terminal test decides both the hint and whether the
 * rest of the line is taken.
 */
#include "ConsoleWait.h"

#include <unistd.h>

#include <cstdio>

void waitForKey(const char* terminalHint)
{
    const bool bTerminal = isatty(STDIN_FILENO) == 1;
    if (bTerminal) {
        std::fprintf(stderr, "%s\n", terminalHint);
    }
    int nKey = std::getchar();
    while (bTerminal && nKey != '\n' && nKey != EOF) {
        nKey = std::getchar();
    }
}
