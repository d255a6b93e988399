// The Eclipse Paho C++ client as a receiver of the TLS drain section, with
// its message callback: the same arguments and reports on standard output as
// kelmosquitto-bench-tls-subscriber ("ready", "last NS", "stamp NS PAYLOAD",
// "end count=N"), persistent session at QoS 1, server certificate and host
// name checked against the CA file. Built only where Paho C++ is installed;
// it is a contender of the benchmark, nothing of the library uses it.
// With --end-at-last 1 it disconnects once the last message is in, instead
// of at the end of standard input, and prints "closed NS" when Paho says
// the disconnect is done.

#include "BenchCommon.h"

#include <mqtt/async_client.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>

namespace {

long long monotonicNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

std::string firstLine(const std::string& path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

}  // namespace

int main(int argc, char** argv)
{
    const bench::Arguments args(argc, argv,
                                {{"port", "1884"},
                                 {"cafile", ""},
                                 {"user", "root"},
                                 {"password-file", ""},
                                 {"id", "bench-tls"},
                                 {"topic", "bench/tls"},
                                 {"messages", "0"},
                                 {"end-at-last", "0"}});
    const long target = args.number("messages");
    const bool bEndAtLast = args.number("end-at-last") != 0;
    std::atomic<long> count{0};
    // Paho's calls may not be made from its own callback.
    std::promise<void> lastIn;
    try {
        mqtt::async_client client("ssl://127.0.0.1:" + args.text("port"), args.text("id"));
        // Paho calls it on its own thread, one message after the other.
        client.set_message_callback([&](mqtt::const_message_ptr message) {
            const std::string& payload = message->get_payload_ref().str();
            if (payload == "warmup") {
                return;
            }
            const long seen = count.fetch_add(1) + 1;
            if (!payload.empty() && (payload[0] == 'B' || payload[0] == 'S')) {
                const long long now = monotonicNanoseconds();
                std::printf("stamp %lld %.*s\n", now,
                            static_cast<int>(std::min<std::size_t>(payload.size(), 40)),
                            payload.data());
                std::fflush(stdout);
            }
            if (seen == target) {
                std::printf("last %lld\n", monotonicNanoseconds());
                std::fflush(stdout);
                if (bEndAtLast) {
                    lastIn.set_value();
                }
            }
        });
        mqtt::ssl_options tls;
        tls.set_trust_store(args.text("cafile"));
        tls.set_enable_server_cert_auth(true);
        tls.set_verify(true);
        mqtt::connect_options options;
        options.set_ssl(tls);
        options.set_clean_session(false);
        options.set_keep_alive_interval(60);
        options.set_user_name(args.text("user"));
        options.set_password(firstLine(args.text("password-file")));
        client.connect(options)->wait();
        client.subscribe(args.text("topic"), 1)->wait();
        std::printf("ready\n");
        std::fflush(stdout);
        if (bEndAtLast) {
            lastIn.get_future().wait();
        } else {
            char byte = 0;
            while (read(STDIN_FILENO, &byte, 1) > 0) {
            }
        }
        client.disconnect()->wait();
        if (bEndAtLast) {
            std::printf("closed %lld\n", monotonicNanoseconds());
        }
    } catch (const mqtt::exception& error) {
        std::fprintf(stderr, "paho subscriber: %s\n", error.what());
        return 1;
    }
    std::printf("end count=%ld\n", count.load());
    std::fflush(stdout);
    return 0;
}
