#pragma once

// Runs the console command "pause" through the command processor: a prompt,
// then one key from the terminal; returns at once at the end of input. A
// SIGTERM or SIGHUP during the pause ends the pause's processes, puts the
// terminal back and then ends the driver by the same signal.
void runConsolePause();
