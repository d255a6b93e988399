#pragma once

// Runs the console command "pause" through the command processor: a prompt,
// then one key from the terminal; returns at once at the end of input. An
// interrupt, quit, SIGTERM or SIGHUP during the pause ends the pause's
// processes, puts the terminal back and then ends the driver by the same
// signal; so does the driver's own death (the pause hangs up). Returns false
// when the prompt could not be written.
bool runConsolePause();
