// Round trips through this library's Requester and Responder, each on a
// DrainingLoop of its own thread, MQTT 5; reports "result rate= p50= p99=
// lost=" (RpcLoad.h). A contender of the benchmark only.

#include "RpcLoad.h"

#include <kelmosquitto/BrokerList.h>
#include <kelmosquitto/DrainingLoop.h>
#include <kelmosquitto/Requester.h>
#include <kelmosquitto/Responder.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv)
{
    const bench::Arguments args(argc, argv,
                                {{"port", "1883"}, {"requests", "1000"}, {"inflight", "1"}, {"size", "64"}});
    mosquitto_lib_init();
    BrokerList brokers;
    brokers.add("127.0.0.1", static_cast<int>(args.number("port")));
    {
        // Echoes the payload, so that the ping below and the load's requests get the same
        // treatment.
        Responder responder("bench/rpc", "bench", [](const IncomingRequest& request, Answer answer) {
            answer.send(request.payload);
        });
        Requester requester;
        KelMosquitto* clients[] = {&responder, &requester};
        responder.create("");
        requester.create("");
        // The protocol is set on both clients before their loops get the brokers and start to run,
        // as requests rely on MQTT 5 properties.
        for (KelMosquitto* client : clients) {
            client->setProtocol(MQTT_PROTOCOL_V5);
        }
        DrainingLoop responderLoop(responder);
        DrainingLoop requesterLoop(requester);
        responderLoop.setBrokers(brokers);
        requesterLoop.setBrokers(brokers);
        // Both threads use loops and clients of this block by reference, so they must be joined
        // before it ends; a std::thread destroyed while still joinable would terminate the
        // program.
        std::thread responderThread([&] { responderLoop.run(); });
        std::thread requesterThread([&] { requesterLoop.run(); });
        bool bReady = responder.waitConnected(std::chrono::seconds(5)).succeeded() &&
                      requester.waitConnected(std::chrono::seconds(5)).succeeded();
        // Until the responder's subscription is in place.
        for (int i = 0; bReady && i < 100; ++i) {
            // Each ping has a deadline of one second and is waited for up to two; the first one
            // answered proves the whole round trip and ends the loop, at the latest after 100
            // tries.
            const ReplyCompletion ping = requester.request("bench/rpc", "ping", std::chrono::seconds(1));
            ping.wait(std::chrono::seconds(2));
            if (ping.reply().answered()) {
                break;
            }
        }
        const long requests = args.number("requests");
        requester.setInFlightLimit(static_cast<std::size_t>(args.number("inflight")) + 1);
        bench::RpcLoad load(requests, args.number("inflight"));
        const std::string payload = bench::floodPayload(0, args.number("size"));
        load.run(
            [&](long i) {
                // Only an answered reply counts as done. A request that ends in any other way,
                // such as by its 30 second deadline, is never reported to the load. The index is
                // captured by value, since the callback outlives this call.
                requester.request("bench/rpc", payload, std::chrono::seconds(30), PropertyList(),
                                  [&load, i](const Reply& reply) {
                                      if (reply.answered()) {
                                          load.done(i);
                                      }
                                  });
            },
            std::chrono::seconds(60));
        load.report();
        responder.disconnect();
        requester.disconnect();
        responderThread.join();
        requesterThread.join();
    }
    // The library is cleaned up only after the block above has destroyed both clients and their
    // loops.
    mosquitto_lib_cleanup();
    return 0;
}
