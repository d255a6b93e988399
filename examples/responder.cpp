// Answers requests on rpc/requests with their payload in upper case:
//
//   kelmosquitto-responder [HOST [PORT]]
//
// defaults 127.0.0.1 and 1883. It stops when a line is typed or its input
// ends. Start several: they share the requests through the group
// "workers" where the broker has shared subscriptions. It asks for MQTT 5
// and falls back to MQTT 3.1.1 where the broker has no MQTT 5; the
// requests then come in the payload's envelope, which the Responder reads.

#include <kelmosquitto/BrokerList.h>
#include <kelmosquitto/DrainingLoop.h>
#include <kelmosquitto/Responder.h>

#include <mosquitto.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

namespace {

// Runs on the loop's thread; it may also keep the answer and send it later
// from another thread. What it throws goes back to the requester as the
// answer's error.
void upperCase(const IncomingRequest& request, Answer answer)
{
    if (request.payload.empty()) {
        throw std::invalid_argument("nothing to answer");
    }
    std::string text = request.payload;
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    answer.send(text);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string host = argc > 1 ? argv[1] : "127.0.0.1";
    const int port = argc > 2 ? std::atoi(argv[2]) : 1883;

    mosquitto_lib_init();
    int rc = 0;
    {
        Responder responder("rpc/requests", "workers", upperCase);
        responder.create("");
        responder.setProtocol(MQTT_PROTOCOL_V5);
        BrokerList brokers;
        if (brokers.add(host, port) != MOSQ_ERR_SUCCESS) {
            std::fprintf(stderr, "not a broker address: %s:%d\n", host.c_str(), port);
            mosquitto_lib_cleanup();
            return 2;
        }
        DrainingLoop loop(responder);
        loop.setBrokers(brokers);
        loop.setProtocolFallback(true);
        std::thread network([&] { rc = loop.run(); });
        if (responder.waitConnected(std::chrono::seconds(5)).succeeded()) {
            std::printf("answering on rpc/requests at %s:%d\n", host.c_str(), port);
        } else {
            std::printf("no broker at %s:%d yet; trying on\n", host.c_str(), port);
        }
        std::fflush(stdout);
        std::string line;
        std::getline(std::cin, line);
        responder.disconnect();  // run() returns once the broker has read it
        network.join();
    }
    mosquitto_lib_cleanup();
    return rc == MOSQ_ERR_SUCCESS ? 0 : 1;
}
