#pragma once

// Prints like printf to standard output; a failed print is remembered with
// its reason and said at once (see checkStandardOutput).
void printOutput(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Flushes standard output and tells whether every write to it so far has
// succeeded. The first call that finds a failed one says so on standard
// error, once for the whole process:
// "kelmosquitto-driver: cannot write standard output: REASON".
bool checkStandardOutput();
