// libFuzzer target: arbitrary bytes become a received message and its
// property list (FuzzInput), fed to the logging client's message handler.
#include "FuzzInput.h"
#include <kelmosquitto/MyKelMosquitto.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The handler prints every message; libFuzzer reports on standard error.
    const int devNull = open("/dev/null", O_WRONLY);
    if (devNull >= 0) {
        dup2(devNull, STDOUT_FILENO);
        close(devNull);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const FuzzInput input(data, size);
    MyKelMosquitto client;
    client.onMessage(input.message(), input.properties());
    std::fflush(stdout);
    return 0;
}
