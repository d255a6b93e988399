#pragma once

// Runs the console command "pause" through the command processor: a prompt,
// then one key from the terminal; returns at once at the end of input.
void runConsolePause();
