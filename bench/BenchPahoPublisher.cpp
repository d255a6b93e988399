// The Eclipse Paho C++ client as a QoS 1 publisher: a delivery token per
// message, waiting on every 1000th, then on the last; reports on standard
// error "result seconds=S" from the first publish to the last
// acknowledgement. With --persist DIR it keeps every message in Paho's file
// persistence there (a file per message) until acknowledged; --threads N
// splits the messages over N publishing threads. A contender of the
// benchmark only.

#include "BenchCommon.h"

#include <mqtt/async_client.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    const bench::Arguments args(argc, argv,
                                {{"port", "1883"},
                                 {"messages", "100000"},
                                 {"size", "64"},
                                 {"persist", ""},
                                 {"threads", "1"}});
    const long messages = args.number("messages");
    const long threads = args.number("threads");
    const std::string persist = args.text("persist");
    try {
        mqtt::create_options create(MQTTVERSION_3_1_1);
        // Room for every message the program may hand over before its waits.
        create.set_max_buffered_messages(static_cast<int>(messages) + 1);
        const std::string uri = "tcp://127.0.0.1:" + args.text("port");
        // File persistence needs a client id of its own.
        std::unique_ptr<mqtt::async_client> client =
            persist.empty() ? std::make_unique<mqtt::async_client>(uri, "", create)
                            : std::make_unique<mqtt::async_client>(uri, "bench-paho", create, persist);
        mqtt::connect_options options;
        options.set_clean_session(true);
        client->connect(options)->wait();
        std::vector<std::string> payloads;
        for (long i = 0; i < 1000; ++i) {
            payloads.push_back(bench::floodPayload(i, args.number("size")));
        }
        const bench::Clock::time_point start = bench::Clock::now();
        const auto publisher = [&](long from, long to) {
            mqtt::delivery_token_ptr last;
            for (long i = from; i < to; ++i) {
                const std::string& payload = payloads[static_cast<std::size_t>(i % 1000)];
                last = client->publish("bench/outcome", payload.data(), payload.size(), 1, false);
                if (i % 1000 == 999) {
                    last->wait();
                }
            }
            if (last) {
                last->wait();
            }
        };
        std::vector<std::thread> workers;
        for (long t = 0; t < threads; ++t) {
            workers.emplace_back(publisher, messages * t / threads, messages * (t + 1) / threads);
        }
        for (std::thread& worker : workers) {
            worker.join();
        }
        // Each thread's last token came; the others before it, in order.
        bench::printResult("seconds=" + std::to_string(bench::secondsSince(start)));
        client->disconnect()->wait();
    } catch (const mqtt::exception& error) {
        std::fprintf(stderr, "paho publisher: %s\n", error.what());
        return 1;
    }
    return 0;
}
