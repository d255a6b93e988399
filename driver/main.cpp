#include "ConsolePause.h"
#include "ModeTable.h"
#include "StandardStreams.h"

#include <mosquitto.h>

#include <cstdio>

int main(int argc, char** argv)
{
    protectStandardStreams();
    // A tester watches the output live, often through a pipe or into a file.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

    mosquitto_lib_init();
    std::printf("mosquitto version=%d.%d.%d\n", LIBMOSQUITTO_MAJOR, LIBMOSQUITTO_MINOR,
                LIBMOSQUITTO_REVISION);

    const Mode* mode = argc > 1 ? findMode(argv[1]) : nullptr;
    if (mode != nullptr) {
        mode->runner();
    } else {
        std::fprintf(stderr, "usage: %s publish|subscribe\n", argc > 0 ? argv[0] : "kelmosquitto-driver");
    }

    std::getchar();
    mosquitto_lib_cleanup();
    runConsolePause();
    return 0;
}
