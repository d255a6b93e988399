#include "PrivateNetwork.h"

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <csignal>
#include <cstdio>

int main(int argc, char** argv)
{
    const bool isolated = testsupport::enterPrivateNetwork();
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    // A child that closes its input must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    if (!isolated) {
        std::fprintf(stderr,
                     "note: no private network namespace here; brokers use the host's "
                     "127.0.0.1:1883 and :1884, which must be free\n");
    }
    mosquitto_lib_init();
    const int result = RUN_ALL_TESTS();
    mosquitto_lib_cleanup();
    return result;
}
