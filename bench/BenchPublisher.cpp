// Publishes a flood of QoS 0 (or, with --qos 1, QoS 1) messages on the plain
// listener as fast as the socket takes them (or, with --rate, that many a
// second), then, once the flood is written (at QoS 1: acknowledged), one QoS 1
// message on a topic of its own. The broker handles one connection's packets
// in order, so once that PUBACK is in, every message of the flood has been
// queued for its subscribers.

#include "BenchCommon.h"

#include <mosquitto.h>

#include <cstdio>
#include <string>
#include <thread>

namespace {

struct State {
    int markerMid = -1;
    bool markerAcknowledged = false;
    long published = 0;  // sent (QoS 0) or acknowledged (QoS 1)
};

void onPublish(mosquitto*, void* userdata, int mid)
{
    auto* state = static_cast<State*>(userdata);
    ++state->published;
    if (mid == state->markerMid) {
        state->markerAcknowledged = true;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const bench::Arguments args(argc, argv,
                                {{"port", "1883"},
                                 {"topic", "test_topic"},
                                 {"messages", "200000"},
                                 {"size", "64"},
                                 {"payload", ""},
                                 {"rate", "0"},
                                 {"qos", "0"}});
    const std::string topic = args.text("topic");
    const std::string fixedPayload = args.text("payload");
    const long messages = args.number("messages");
    const long size = args.number("size");
    const long rate = args.number("rate");
    const int qos = static_cast<int>(args.number("qos"));

    mosquitto_lib_init();
    State state;
    mosquitto* mosq = mosquitto_new(nullptr, true, &state);
    mosquitto_publish_callback_set(mosq, onPublish);
    // A window well below the 65535 message ids, so that no id is in flight twice.
    mosquitto_max_inflight_messages_set(mosq, 1000);
    int rc = mosquitto_connect(mosq, "127.0.0.1", static_cast<int>(args.number("port")), 60);
    if (rc != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "publisher: connect: %s\n", mosquitto_strerror(rc));
        return 1;
    }
    const bench::Clock::time_point paceStart = bench::Clock::now();
    for (long i = 0; i < messages && rc == MOSQ_ERR_SUCCESS; ++i) {
        if (rate > 0) {
            // Message i is due i/rate seconds after the start; a late one
            // goes at once, so the rate holds on average.
            const auto due = paceStart + std::chrono::nanoseconds(i * 1000000000LL / rate);
            if (bench::Clock::now() < due) {
                rc = mosquitto_loop(mosq, 0, 1);
                std::this_thread::sleep_until(due);
            }
        }
        const std::string payload = fixedPayload.empty() ? bench::floodPayload(i, size)
                                                         : fixedPayload;
        // Outside the loop the library writes each packet at once, as far as
        // the socket takes it; the loop below writes the rest.
        rc = mosquitto_publish(mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                               payload.data(), qos, false);
        if (i % 1000 == 999 && rc == MOSQ_ERR_SUCCESS) {
            rc = mosquitto_loop(mosq, 0, 1);
        }
    }
    // Message ids wrap at 65535 and the library reports QoS 0 messages as
    // published too, so the flood must be out before the marker goes.
    const bench::Clock::time_point start = bench::Clock::now();
    while (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(mosq) && bench::secondsSince(start) < 120) {
        rc = mosquitto_loop(mosq, 100, 1);
    }
    while (rc == MOSQ_ERR_SUCCESS && qos > 0 && state.published < messages &&
           bench::secondsSince(start) < 120) {
        rc = mosquitto_loop(mosq, 100, 1);
    }
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_publish(mosq, &state.markerMid, "bench/flood-done", 4, "done", 1, false);
    }
    while (rc == MOSQ_ERR_SUCCESS && !state.markerAcknowledged && bench::secondsSince(start) < 120) {
        rc = mosquitto_loop(mosq, 100, 1);
    }
    if (!state.markerAcknowledged) {
        std::fprintf(stderr, "publisher: flood not acknowledged: %s\n", mosquitto_strerror(rc));
        return 1;
    }
    mosquitto_disconnect(mosq);
    mosquitto_destroy(mosq);
    mosquitto_lib_cleanup();
    return 0;
}
