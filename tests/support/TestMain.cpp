#include "PrivateNetwork.h"

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    using testsupport::NetworkPlace;
    const NetworkPlace place = testsupport::enterPrivateNetwork();
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    // A child that closes its input must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    if (place == NetworkPlace::Unreachable) {
        std::fprintf(stderr, "error: the loopback interface of the private network namespace "
                             "could not be brought up\n");
        return 1;
    }
    if (place == NetworkPlace::Host) {
        // The build found namespaces and runs the tests side by side: on the
        // host's ports they would meet each other and other brokers.
        if (std::getenv("KELMOSQUITTO_TESTS_NEED_PRIVATE_NETWORK") != nullptr) {
            std::fprintf(stderr, "error: no private network namespace could be made, and this "
                                 "build runs its tests in parallel; reconfigure to run them one "
                                 "at a time on the host's ports\n");
            return 1;
        }
        std::fprintf(stderr, "note: no private network namespace here; brokers use the host's "
                             "127.0.0.1:1883 and :1884, which must be free\n");
    }
    mosquitto_lib_init();
    const int result = RUN_ALL_TESTS();
    mosquitto_lib_cleanup();
    return result;
}
