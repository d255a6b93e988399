#pragma once

// Prints like printf to standard output; a failed print is said at once (see
// noteOutputFailure).
void printOutput(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Remembers that standard output could not be written, errorNumber being the
// reason (0 when not known), and the first time says so on standard error:
// "kelmosquitto-driver: cannot write standard output: REASON". Safe on any
// thread; it writes nothing to standard output.
void noteOutputFailure(int errorNumber);

// Flushes standard output and tells whether every write to it so far has
// succeeded, saying a failure not yet said.
bool checkStandardOutput();
