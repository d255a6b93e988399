// The latency case's publisher, on the plain listener at QoS 0: each cycle
// is a burst of --burst-size messages sent as fast as the socket takes them,
// a quiet pause, one lone message, and the pause again. The burst's last
// message starts with "B<cycle> <ns> ", the lone one with "S<cycle> <ns> ",
// the others with 'b', where ns is the monotonic clock just before the
// message goes out; every payload is padded with 'x' to --size bytes, so
// that a console subscriber prints one line ending in 'x' for each.

#include "BenchCommon.h"

#include <mosquitto.h>
#include <time.h>

#include <cstdio>
#include <string>
#include <thread>

namespace {

long long monotonicNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Publishes and writes the packet out before it returns.
int send(mosquitto* mosq, const std::string& topic, const std::string& head, long size)
{
    std::string payload = head + " " + std::to_string(monotonicNanoseconds()) + " ";
    if (static_cast<long>(payload.size()) < size) {
        payload.resize(static_cast<std::size_t>(size), 'x');
    }
    int rc = mosquitto_publish(mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                               payload.data(), 0, false);
    while (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(mosq)) {
        rc = mosquitto_loop(mosq, 10, 1);
    }
    return rc;
}

}  // namespace

int main(int argc, char** argv)
{
    const bench::Arguments args(argc, argv,
                                {{"port", "1883"},
                                 {"topic", "bench/tls"},
                                 {"cycles", "4"},
                                 {"burst-size", "100"},
                                 {"pause-ms", "500"},
                                 {"size", "64"}});
    const std::string topic = args.text("topic");
    const long cycles = args.number("cycles");
    const long burst = args.number("burst-size");
    const long size = args.number("size");
    const auto pause = std::chrono::milliseconds(args.number("pause-ms"));

    mosquitto_lib_init();
    mosquitto* mosq = mosquitto_new(nullptr, true, nullptr);
    // Each message leaves at once: Nagle's wait here would be the
    // publisher's delay, not the receiver's.
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    int rc = mosquitto_connect(mosq, "127.0.0.1", static_cast<int>(args.number("port")), 60);
    for (long cycle = 0; cycle < cycles && rc == MOSQ_ERR_SUCCESS; ++cycle) {
        const std::string number = std::to_string(cycle);
        for (long i = 0; i < burst && rc == MOSQ_ERR_SUCCESS; ++i) {
            rc = send(mosq, topic, (i + 1 == burst ? "B" : "b") + number, size);
        }
        std::this_thread::sleep_for(pause);
        if (rc == MOSQ_ERR_SUCCESS) {
            rc = send(mosq, topic, "S" + number, size);
        }
        std::this_thread::sleep_for(pause);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "burst publisher: %s\n", mosquitto_strerror(rc));
        return 1;
    }
    mosquitto_disconnect(mosq);
    mosquitto_destroy(mosq);
    mosquitto_lib_cleanup();
    return 0;
}
