/*
 * Only prints the hint; reading the input is left to the caller.
 */
#include "WaitHint.h"

#include <unistd.h>

#include <cstdio>

void hintBeforeWait(const char* text)
{
    if (isatty(STDIN_FILENO) == 1) {
        std::fprintf(stderr, "%s\n", text);
    }
}
