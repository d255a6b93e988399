// The Eclipse Paho C++ client as a QoS 1 publisher: a delivery token per
// message, waiting on every 1000th, then on the last; reports on standard
// error "result seconds=S" from the first publish to the last
// acknowledgement. A contender of the benchmark only.

#include "BenchCommon.h"

#include <mqtt/async_client.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    const bench::Arguments args(argc, argv,
                                {{"port", "1883"}, {"messages", "100000"}, {"size", "64"}});
    const long messages = args.number("messages");
    try {
        mqtt::create_options create(MQTTVERSION_3_1_1);
        // Room for every message the program may hand over before its waits.
        create.set_max_buffered_messages(static_cast<int>(messages) + 1);
        mqtt::async_client client("tcp://127.0.0.1:" + args.text("port"), "", create);
        mqtt::connect_options options;
        options.set_clean_session(true);
        client.connect(options)->wait();
        std::vector<std::string> payloads;
        for (long i = 0; i < 1000; ++i) {
            payloads.push_back(bench::floodPayload(i, args.number("size")));
        }
        const bench::Clock::time_point start = bench::Clock::now();
        mqtt::delivery_token_ptr last;
        for (long i = 0; i < messages; ++i) {
            const std::string& payload = payloads[static_cast<std::size_t>(i % 1000)];
            last = client.publish("bench/outcome", payload.data(), payload.size(), 1, false);
            if (i % 1000 == 999) {
                last->wait();
            }
        }
        last->wait();
        bench::printResult("seconds=" + std::to_string(bench::secondsSince(start)));
        client.disconnect()->wait();
    } catch (const mqtt::exception& error) {
        std::fprintf(stderr, "paho publisher: %s\n", error.what());
        return 1;
    }
    return 0;
}
