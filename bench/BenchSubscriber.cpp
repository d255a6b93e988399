// A counting subscriber on the plain listener, built either on KelMosquitto
// ("wrapper") or on the library's own v5 callbacks ("raw"). Both run the
// library loop the same way on the main thread. Once subscribed it prints
// "ready" and reads nothing from the socket until a byte arrives on standard
// input, so the broker holds the whole flood; then it drains it and reports
// the time from that byte to the last message.

#include "BenchCommon.h"
#include <kelmosquitto/KelMosquitto.h>

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

// State shared by main and the callbacks of either client. The callbacks run inside mosquitto_loop
// on the main thread, so plain fields need no lock.
struct Counter {
    long target = 0;
    long count = 0;
    bool subscribed = false;
    bench::Clock::time_point last;
};

// The equality holds for one message only: with a target of 200000, the 200000th sets the time and
// asks for the disconnect. A surplus message handled after it leaves the time alone but pushes
// count past the target, which main reports as a failure.
void countMessage(mosquitto* mosq, Counter& counter)
{
    if (++counter.count == counter.target) {
        counter.last = bench::Clock::now();
        mosquitto_disconnect_v5(mosq, 0, nullptr);
    }
}

class CountingClient : public KelMosquitto {
public:
    explicit CountingClient(Counter& counter) : m_counter(counter) {}

    void onSubscribe(int, int, const int*, const mosquitto_property*) override
    {
        m_counter.subscribed = true;
    }
    void onMessage(const mosquitto_message*, const mosquitto_property*) override
    {
        countMessage(m_mosq, m_counter);
    }

private:
    Counter& m_counter;
};

// Kept at file level because the raw client's userdata already carries the Counter; main sets it
// before connecting.
std::string s_topic;

void rawConnect(mosquitto* mosq, void*, int rc, int, const mosquitto_property*)
{
    if (rc == 0) {
        mosquitto_subscribe_v5(mosq, nullptr, s_topic.c_str(), 1, 0, nullptr);
    }
}

void rawSubscribe(mosquitto*, void* userdata, int, int, const int*, const mosquitto_property*)
{
    static_cast<Counter*>(userdata)->subscribed = true;
}

void rawMessage(mosquitto* mosq, void* userdata, const mosquitto_message*,
                const mosquitto_property*)
{
    countMessage(mosq, *static_cast<Counter*>(userdata));
}

}  // namespace

int main(int argc, char** argv)
{
    const bench::Arguments args(
        argc, argv, {{"client", "wrapper"}, {"port", "1883"}, {"topic", "bench/flood"}, {"messages", "200000"}});
    const std::string kind = args.text("client");
    const int port = static_cast<int>(args.number("port"));
    s_topic = args.text("topic");
    Counter counter;
    counter.target = args.number("messages");

    mosquitto_lib_init();
    std::unique_ptr<CountingClient> wrapper;
    mosquitto* mosq = nullptr;
    // Stays an error when kind matches neither branch, so an unknown client ends at the check
    // below before mosq, still null, is used.
    int rc = MOSQ_ERR_INVAL;
    if (kind == "wrapper") {
        wrapper = std::make_unique<CountingClient>(counter);
        wrapper->create("");
        // Borrowed from the wrapper, so that the loops below can drive both kinds through one
        // handle.
        mosq = wrapper->m_mosq;
        // The protocol version has to be chosen before the connection is made.
        mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        wrapper->addSubscription(0, s_topic);
        rc = wrapper->connect("127.0.0.1", port, 60, "");
    } else if (kind == "raw") {
        mosq = mosquitto_new(nullptr, true, &counter);
        mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_connect_v5_callback_set(mosq, rawConnect);
        mosquitto_subscribe_v5_callback_set(mosq, rawSubscribe);
        mosquitto_message_v5_callback_set(mosq, rawMessage);
        rc = mosquitto_connect_bind_v5(mosq, "127.0.0.1", port, 60, nullptr, nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "subscriber %s: connect: %s\n", kind.c_str(), mosquitto_strerror(rc));
        return 1;
    }

    const bench::Clock::time_point connectStart = bench::Clock::now();
    // Ends on a library error, on the subscription or after 10 s. The 100 ms wait keeps the time
    // limit checked even when nothing arrives.
    while (rc == MOSQ_ERR_SUCCESS && !counter.subscribed && bench::secondsSince(connectStart) < 10) {
        rc = mosquitto_loop(mosq, 100, 1);
    }
    if (!counter.subscribed) {
        std::fprintf(stderr, "subscriber %s: not subscribed: %s\n", kind.c_str(),
                     mosquitto_strerror(rc));
        return 1;
    }
    std::printf("ready\n");
    // Standard output is fully buffered when it is a pipe, so without the flush the line could
    // stay here while both sides wait.
    std::fflush(stdout);
    char go = 0;
    // Nothing runs the library loop during this wait, so no keepalive pings go out. With a
    // keepalive of 60 s, the broker may drop the client after 90 s of silence.
    if (read(STDIN_FILENO, &go, 1) != 1) {
        return 1;
    }

    // The library loop as mosquitto_loop_forever runs it, but giving up when
    // the flood stalls for 10 s.
    const bench::Clock::time_point start = bench::Clock::now();
    // The limit counts from the last progress, not from the start: if the last new message came at
    // 12 s, the loop gives up shortly after 22 s.
    bench::Clock::time_point progress = start;
    long seen = 0;
    while (rc == MOSQ_ERR_SUCCESS && counter.count < counter.target) {
        rc = mosquitto_loop(mosq, 1000, 1);
        if (counter.count != seen) {
            seen = counter.count;
            progress = bench::Clock::now();
        } else if (bench::secondsSince(progress) > 10) {
            break;
        }
    }
    // Success is judged by the count and not by rc, because the disconnect requested at the last
    // message can itself make mosquitto_loop return an error.
    if (counter.count != counter.target) {
        std::fprintf(stderr, "subscriber %s: %ld of %ld messages: %s\n", kind.c_str(),
                     counter.count, counter.target, mosquitto_strerror(rc));
        return 1;
    }
    // Uses the time taken in the callback, which leaves out the disconnect and the rest of that
    // loop call.
    const double seconds = std::chrono::duration<double>(counter.last - start).count();
    bench::printResult("messages=" + std::to_string(counter.count) +
                       " seconds=" + std::to_string(seconds));
    if (!wrapper) {
        mosquitto_destroy(mosq);
    }
    // The wrapper is released by hand because its client has to be gone before the library is
    // cleaned up, not at the end of main.
    wrapper.reset();
    mosquitto_lib_cleanup();
    return 0;
}
