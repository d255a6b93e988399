// The floor of the request/response benchmark: two raw libmosquitto
// clients with TCP_NODELAY, each on the library's own loop thread, MQTT 5,
// QoS 1; the responder answers to each request's Response Topic with its
// Correlation Data. Nothing more: no deadlines, no table, no checks.
// Reports as RpcLoad.h says. A contender of the benchmark only.

#include "RpcLoad.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

const char* const kReplyTopic = "replies/raw-bench";
// The requester's callback reaches the load through this pointer, because client() gives
// mosquitto_new no user data. It must be set before the requester is made: from then on takeAnswer
// may run on the library's thread and uses it without a null test.
bench::RpcLoad* s_pLoad = nullptr;

// Runs on the responder's loop thread and sends the request's payload back unchanged at QoS 1. A
// request without a Response Topic is dropped, since there is nowhere to answer; one without
// Correlation Data is still answered, with no properties.
void answer(mosquitto* mosq, void*, const mosquitto_message* message, const mosquitto_property* props)
{
    char* topic = nullptr;
    void* correlation = nullptr;
    uint16_t length = 0;
    if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &topic, false) == nullptr) {
        return;
    }
    mosquitto_property* answerProps = nullptr;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &correlation, &length, false)) {
        mosquitto_property_add_binary(&answerProps, MQTT_PROP_CORRELATION_DATA, correlation, length);
    }
    mosquitto_publish_v5(mosq, nullptr, topic, message->payloadlen, message->payload, 1, false, answerProps);
    // The read functions hand out allocated copies, so the topic and the correlation bytes belong
    // to this callback, as does the property list. Where no Correlation Data came, both pointers
    // are still null and freeing them does nothing.
    mosquitto_property_free_all(&answerProps);
    std::free(topic);
    std::free(correlation);
}

void takeAnswer(mosquitto*, void*, const mosquitto_message*, const mosquitto_property* props)
{
    void* correlation = nullptr;
    uint16_t length = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &correlation, &length, false)) {
        long index = 0;
        // main sends the bytes of its long index as they lie in memory, so only data of exactly
        // that size can be copied back, 8 bytes where long has 64 bits. Both ends live in this
        // process, so width and byte order agree.
        if (length == sizeof(index)) {
            std::memcpy(&index, correlation, sizeof(index));
            s_pLoad->done(index);
        }
        std::free(correlation);
    }
}

using OnMessage = void (*)(mosquitto*, void*, const mosquitto_message*, const mosquitto_property*);

// The order matters: the protocol version goes out in CONNECT, so the options come before the
// connection, and the callback is set before the loop thread that calls it exists. A refused
// connection ends the whole program.
mosquitto* client(int port, OnMessage onMessage, const char* topic)
{
    mosquitto* mosq = mosquitto_new(nullptr, true, nullptr);
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_message_v5_callback_set(mosq, onMessage);
    if (mosquitto_connect(mosq, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "raw rpc: no connection\n");
        std::exit(1);
    }
    mosquitto_subscribe(mosq, nullptr, topic, 1);
    mosquitto_loop_start(mosq);
    return mosq;
}

}  // namespace

int main(int argc, char** argv)
{
    const bench::Arguments args(argc, argv,
                                {{"port", "1883"}, {"requests", "1000"}, {"inflight", "1"}, {"size", "64"}});
    mosquitto_lib_init();
    const int port = static_cast<int>(args.number("port"));
    bench::RpcLoad load(args.number("requests"), args.number("inflight"));
    s_pLoad = &load;
    mosquitto* responder = client(port, answer, "$share/bench/bench/rpc");
    mosquitto* requester = client(port, takeAnswer, kReplyTopic);
    // The subscriptions go out with CONNECT's answer; give them time.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string payload = bench::floodPayload(0, args.number("size"));
    load.run(
        [&](long i) {
            mosquitto_property* props = nullptr;
            mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, kReplyTopic);
            mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, &i, sizeof(i));
            mosquitto_publish_v5(requester, nullptr, "bench/rpc", static_cast<int>(payload.size()),
                                 payload.data(), 1, false, props);
            mosquitto_property_free_all(&props);
        },
        std::chrono::seconds(60));
    load.report();
    for (mosquitto* mosq : {requester, responder}) {
        // Disconnecting comes first because mosquitto_loop_stop without force waits for the loop
        // thread to end, which it does after a disconnect. Only then may the client be destroyed.
        mosquitto_disconnect(mosq);
        mosquitto_loop_stop(mosq, false);
        mosquitto_destroy(mosq);
    }
    mosquitto_lib_cleanup();
    return 0;
}
