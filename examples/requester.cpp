// Sends each TEXT as a request to rpc/requests and prints its answer:
//
//   kelmosquitto-requester [HOST [PORT [TEXT...]]]
//
// defaults 127.0.0.1, 1883 and the one text "hello". Each request waits up
// to two seconds. It prints "answer: ..." for each answer, or why there is
// none, and exits with 0 when every request was answered.

#include <kelmosquitto/BrokerList.h>
#include <kelmosquitto/DrainingLoop.h>
#include <kelmosquitto/Requester.h>

#include <mosquitto.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    const std::string host = argc > 1 ? argv[1] : "127.0.0.1";
    const int port = argc > 2 ? std::atoi(argv[2]) : 1883;
    std::vector<std::string> texts(argv + (argc > 3 ? 3 : argc), argv + argc);
    if (texts.empty()) {
        texts.emplace_back("hello");
    }

    mosquitto_lib_init();
    int failures = 0;
    {
        Requester requester;
        requester.create("");
        requester.setProtocol(MQTT_PROTOCOL_V5);
        BrokerList brokers;
        if (brokers.add(host, port) != MOSQ_ERR_SUCCESS) {
            std::fprintf(stderr, "not a broker address: %s:%d\n", host.c_str(), port);
            mosquitto_lib_cleanup();
            return 2;
        }
        DrainingLoop loop(requester);
        loop.setBrokers(brokers);
        loop.setProtocolFallback(true);
        std::thread network([&] { loop.run(); });
        const Outcome connected = requester.waitConnected(std::chrono::seconds(5));
        if (!connected.succeeded()) {
            std::printf("not connected: %s\n", connected.reason.c_str());
            failures = static_cast<int>(texts.size());
        } else {
            for (const std::string& text : texts) {
                // The reply comes by the request's own timeout at the latest.
                const ReplyCompletion pending = requester.request("rpc/requests", text, std::chrono::seconds(2));
                pending.wait(std::chrono::seconds(3));
                const Reply reply = pending.reply();
                if (reply.succeeded()) {
                    std::printf("answer: %s\n", reply.payload.c_str());
                } else if (reply.answered()) {
                    std::printf("error: %s\n", reply.error.c_str());
                    ++failures;
                } else {
                    std::printf("no answer: %s\n", reply.reason.c_str());
                    ++failures;
                }
            }
        }
        requester.disconnect();
        network.join();
    }
    mosquitto_lib_cleanup();
    return failures == 0 ? 0 : 1;
}
