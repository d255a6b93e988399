// Times the stop of a connected client with its own loop thread: the logging
// client's exitThread ("wrapper"), or a disconnect and join on a raw handle
// whose thread runs mosquitto_loop_forever ("raw").

#include "BenchCommon.h"
#include <kelmosquitto/MyKelMosquitto.h>

#include <mosquitto.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

namespace {

// Polls every millisecond and gives up once more than 10 s have passed. The predicate is tested
// before the clock, so a condition that already holds returns true without sleeping.
template <typename Predicate>
bool waitUntil(Predicate predicate)
{
    const bench::Clock::time_point start = bench::Clock::now();
    while (!predicate()) {
        if (bench::secondsSince(start) > 10) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

double stopWrapper(int port)
{
    MyKelMosquitto client;
    client.create("");
    client.connect("127.0.0.1", port, 60, "");
    client.startThread();
    if (!waitUntil([&] { return client.m_bConnected.load(); })) {
        return -1;
    }
    // The clock starts only after the connection is up, so the result covers the stop alone; -1
    // above marks a client that never connected.
    const bench::Clock::time_point start = bench::Clock::now();
    client.exitThread();
    return bench::secondsSince(start);
}

// Runs on the loop thread while stopRaw polls the same flag, hence the atomic. A refused
// connection has a nonzero rc and leaves it false.
void rawConnect(mosquitto*, void* userdata, int rc)
{
    if (rc == 0) {
        static_cast<std::atomic<bool>*>(userdata)->store(true);
    }
}

double stopRaw(int port)
{
    std::atomic<bool> connected{false};
    mosquitto* mosq = mosquitto_new(nullptr, true, &connected);
    mosquitto_connect_callback_set(mosq, rawConnect);
    // Tells the library that the caller runs the loop in a thread of its own, since
    // mosquitto_disconnect is called from another one.
    mosquitto_threaded_set(mosq, true);
    mosquitto_connect(mosq, "127.0.0.1", port, 60);
    std::thread loop([mosq] { mosquitto_loop_forever(mosq, 60000, 1); });
    double seconds = -1;
    if (waitUntil([&] { return connected.load(); })) {
        const bench::Clock::time_point start = bench::Clock::now();
        mosquitto_disconnect(mosq);
        loop.join();
        seconds = bench::secondsSince(start);
    } else {
        // A std::thread must be joined before it is destroyed, so the loop is ended on this path
        // too, and mosq is freed only once no thread uses it.
        mosquitto_disconnect(mosq);
        loop.join();
    }
    mosquitto_destroy(mosq);
    return seconds;
}

}  // namespace

int main(int argc, char** argv)
{
    const bench::Arguments args(argc, argv, {{"client", "wrapper"}, {"port", "1883"}});
    const std::string kind = args.text("client");
    const int port = static_cast<int>(args.number("port"));
    mosquitto_lib_init();
    const double seconds = kind == "wrapper" ? stopWrapper(port) : stopRaw(port);
    mosquitto_lib_cleanup();
    if (seconds < 0) {
        std::fprintf(stderr, "stop %s: the client did not connect\n", kind.c_str());
        return 1;
    }
    bench::printResult("seconds=" + std::to_string(seconds));
    return 0;
}
