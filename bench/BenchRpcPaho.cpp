// Round trips through the Eclipse Paho C++ client doing by hand what a
// Requester and a Responder do: a responder client on the shared
// subscription that answers to each request's Response Topic with its
// Correlation Data, and a requester client that matches answers by their
// correlation data, MQTT 5, QoS 1. Reports as RpcLoad.h says. A contender of
// the benchmark only.

#include "RpcLoad.h"

#include <mqtt/async_client.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

mqtt::connect_options mqtt5Options()
{
    mqtt::connect_options options;
    options.set_mqtt_version(MQTTVERSION_5);
    options.set_clean_start(true);
    // Room for every request in flight, named rather than left to the default.
    options.set_max_inflight(65535);
    return options;
}

}  // namespace

int main(int argc, char** argv)
{
    const bench::Arguments args(argc, argv,
                                {{"port", "1883"}, {"requests", "1000"}, {"inflight", "1"}, {"size", "64"}});
    const std::string uri = "tcp://127.0.0.1:" + args.text("port");
    const long requests = args.number("requests");
    bench::RpcLoad load(requests, args.number("inflight"));
    try {
        mqtt::create_options create(MQTTVERSION_5);
        create.set_max_buffered_messages(static_cast<int>(args.number("inflight")) + 100);
        mqtt::async_client responder(uri, "", create);
        mqtt::async_client requester(uri, "", create);
        responder.set_message_callback([&responder](mqtt::const_message_ptr request) {
            const mqtt::properties& props = request->get_properties();
            if (!props.contains(mqtt::property::RESPONSE_TOPIC)) {
                return;
            }
            mqtt::message_ptr answer = mqtt::make_message(
                mqtt::get<std::string>(props, mqtt::property::RESPONSE_TOPIC), request->get_payload(), 1, false);
            mqtt::properties answerProps;
            if (props.contains(mqtt::property::CORRELATION_DATA)) {
                answerProps.add(mqtt::property(mqtt::property::CORRELATION_DATA,
                                               mqtt::get<std::string>(props, mqtt::property::CORRELATION_DATA)));
            }
            answer->set_properties(answerProps);
            responder.publish(answer);
        });
        requester.set_message_callback([&load](mqtt::const_message_ptr answer) {
            const mqtt::properties& props = answer->get_properties();
            if (props.contains(mqtt::property::CORRELATION_DATA)) {
                load.done(std::strtol(mqtt::get<std::string>(props, mqtt::property::CORRELATION_DATA).c_str(),
                                      nullptr, 10));
            }
        });
        responder.connect(mqtt5Options())->wait();
        requester.connect(mqtt5Options())->wait();
        responder.subscribe("$share/bench/bench/rpc", 1)->wait();
        const std::string replyTopic = "replies/paho-bench";
        requester.subscribe(replyTopic, 1)->wait();
        const std::string payload = bench::floodPayload(0, args.number("size"));
        load.run(
            [&](long i) {
                mqtt::message_ptr request = mqtt::make_message("bench/rpc", payload, 1, false);
                request->set_properties({mqtt::property(mqtt::property::RESPONSE_TOPIC, replyTopic),
                                         mqtt::property(mqtt::property::CORRELATION_DATA, std::to_string(i))});
                requester.publish(request);
            },
            std::chrono::seconds(60));
        load.report();
        requester.disconnect()->wait();
        responder.disconnect()->wait();
    } catch (const mqtt::exception& error) {
        std::fprintf(stderr, "paho rpc: %s\n", error.what());
        return 1;
    }
    return 0;
}
