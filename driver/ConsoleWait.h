#pragma once

// Waits for a key on standard input. On a terminal the line discipline hands
// over a key only with Enter, so the wait first says on standard error what
// it takes (terminalHint) and then takes the whole line: a word typed before
// Enter ends this wait alone. With input from a pipe or a file it prints
// nothing and takes one character; the end of the input ends it too.
void waitForKey(const char* terminalHint);
