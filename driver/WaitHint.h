#pragma once

// On a terminal, tells on standard error what a wait for standard input
// takes (the line discipline hands over a key only with Enter); with input
// from a pipe or a file it prints nothing.
void hintBeforeWait(const char* text);
