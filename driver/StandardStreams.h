#pragma once

// Makes the console streams safe for a run, before anything is printed or
// opened: a standard descriptor (0, 1, 2) left closed by the caller gets
// /dev/null, so that no later file, such as the broker connection, takes its
// number and is read by the key waits or written by the prints; and SIGPIPE
// is ignored, so that output into a pipe nobody reads fails instead of
// ending the process before the library ignores it in mosquitto_new.
void protectStandardStreams();
