// A flood of small messages through the wrapper on a DrainingLoop, with
// TCP_NODELAY off or on: reports on standard error "result rate=MSG/S
// segments=N", the messages per second from the first publish until none
// is held, and the TCP segments this network namespace sent meanwhile (the
// broker's acknowledgements included). A contender of the benchmark only.

#include "BenchCommon.h"

#include <kelmosquitto/BrokerList.h>
#include <kelmosquitto/DrainingLoop.h>
#include <kelmosquitto/KelMosquitto.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

// OutSegs of /proc/net/snmp: the namespace's TCP segments sent.
long outSegments()
{
    std::ifstream snmp("/proc/net/snmp");
    std::string names;
    std::string values;
    while (std::getline(snmp, names) && std::getline(snmp, values)) {
        if (names.rfind("Tcp:", 0) != 0) {
            continue;
        }
        std::istringstream nameWords(names);
        std::istringstream valueWords(values);
        std::string name;
        std::string value;
        while (nameWords >> name && valueWords >> value) {
            if (name == "OutSegs") {
                return std::stol(value);
            }
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv)
{
    const bench::Arguments args(argc, argv,
                                {{"port", "1883"}, {"messages", "100000"}, {"size", "64"}, {"qos", "0"},
                                 {"nodelay", "0"}});
    mosquitto_lib_init();
    {
        KelMosquitto client;
        client.setTcpNoDelay(args.number("nodelay") != 0);
        client.create("");
        BrokerList brokers;
        brokers.add("127.0.0.1", static_cast<int>(args.number("port")));
        DrainingLoop loop(client);
        loop.setBrokers(brokers);
        std::thread network([&] { loop.run(); });
        if (!client.waitConnected(std::chrono::seconds(5)).succeeded()) {
            std::fprintf(stderr, "nodelay flood: no connection\n");
            return 1;
        }
        const std::string payload = bench::floodPayload(0, args.number("size"));
        const int qos = static_cast<int>(args.number("qos"));
        const long messages = args.number("messages");
        const long segmentsBefore = outSegments();
        const bench::Clock::time_point start = bench::Clock::now();
        for (long i = 0; i < messages; ++i) {
            // Past the queue limit: again, once the loop has written some.
            while (client.publish("bench/nodelay", payload, qos) == MOSQ_ERR_NOMEM) {
                std::this_thread::yield();
            }
        }
        while (client.heldMessages() > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const double seconds = bench::secondsSince(start);
        bench::printResult("rate=" + std::to_string(static_cast<double>(messages) / seconds) +
                           " segments=" + std::to_string(outSegments() - segmentsBefore));
        client.disconnect();
        network.join();
    }
    mosquitto_lib_cleanup();
    return 0;
}
