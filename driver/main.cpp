#include "ConsolePause.h"
#include "ConsoleWait.h"
#include <kelmosquitto/ConsoleWriter.h>
#include "ModeTable.h"
#include "OutputCheck.h"
#include "StandardStreams.h"
#include "SubscribeSettings.h"

#include <mosquitto.h>

#include <cstdio>

int main(int argc, char** argv)
{
    protectStandardStreams();
    // Whatever the mode: a password handed to any run stays out of its children.
    SubscribeSettings::takePassword();
    // A tester watches the output live, often through a pipe or into a file.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    // Said when it happens, not only at the end, by whichever thread wrote.
    ConsoleWriter::observeFirstFailure(noteOutputFailure);

    mosquitto_lib_init();
    printOutput("mosquitto version=%d.%d.%d\n", LIBMOSQUITTO_MAJOR, LIBMOSQUITTO_MINOR,
                LIBMOSQUITTO_REVISION);

    const Mode* mode = argc > 1 ? findMode(argv[1]) : nullptr;
    if (mode != nullptr) {
        mode->runner();
    } else {
        std::fprintf(stderr, "usage: %s publish|subscribe\n", argc > 0 ? argv[0] : "kelmosquitto-driver");
    }

    waitForKey("press Enter to finish");
    mosquitto_lib_cleanup();
    checkStandardOutput();  // a reason stdio knows is said before the pause's
    if (!runConsolePause()) {
        noteOutputFailure(0);  // the pause's shell cannot tell the reason
    }
    // As command-line tools do, an output that could not be written fails the
    // driver; the run's own failures are in its lines and leave the status 0.
    return checkStandardOutput() ? 0 : 1;
}
