// Many clients in one process, served by one kind of loop: a LoopGroup on
// four threads, a DrainingLoop per client on a thread each, raw libmosquitto
// with mosquitto_loop_start, or Paho C++ async clients. Connects them all,
// idles, then has each publish QoS 1 at a rate; reports on standard error
// "result working=W threads=T rssKiB=R idleUs=I messageUs=M acked=A sent=S"
// (resident KiB per client over the process's size before the clients,
// CPU microseconds per client-second idle and per acknowledged message). A
// contender of the benchmark only.

#include "BenchCommon.h"

#include <kelmosquitto/DrainingLoop.h>
#include <kelmosquitto/KelMosquitto.h>
#include <kelmosquitto/LoopGroup.h>

#if KELMOSQUITTO_BENCH_HAVE_PAHO
#include <mqtt/async_client.h>
#endif

#include <mosquitto.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<long> g_nConnected{0};
std::atomic<long> g_nAcked{0};

// Opened before the clients: with every descriptor taken, /proc could not
// be opened any more.
int g_nStatusFd = -1;

long statusField(const std::string& name)
{
    char text[8192];
    const ssize_t size = pread(g_nStatusFd, text, sizeof text - 1, 0);
    if (size <= 0) {
        return -1;
    }
    text[size] = '\0';
    const char* at = std::strstr(text, ("\n" + name + ":").c_str());
    return at == nullptr ? -1 : std::strtol(at + name.size() + 2, nullptr, 10);
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class Counted : public KelMosquitto {
public:
    void onConnect(int rc, int, const mosquitto_property*) override
    {
        if (rc == 0 && !m_bCounted) {
            m_bCounted = true;
            ++g_nConnected;
        }
    }
    void onPublish(int, int, const mosquitto_property*) override { ++g_nAcked; }
    void onLog(int, const char*) override {}

private:
    bool m_bCounted = false;
};

// One kind of contender: makes its clients and publishes on client i.
struct Contender {
    virtual ~Contender() = default;
    virtual void start(long clients, int port) = 0;
    virtual void publish(long client, const std::string& payload) = 0;
};

struct WrapperClients : Contender {
    std::vector<std::unique_ptr<Counted>> clients;
    void make(long count, int port)
    {
        for (long i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<Counted>());
            clients.back()->create("bench-many-" + std::to_string(i));
            clients.back()->connect("127.0.0.1", port, 60, "");
        }
    }
    void publish(long client, const std::string& payload) override
    {
        clients[static_cast<std::size_t>(client)]->publish("bench/many", payload, 1);
    }
};

struct GroupContender : WrapperClients {
    std::unique_ptr<LoopGroup> group = std::make_unique<LoopGroup>(4);
    void start(long count, int port) override
    {
        make(count, port);
        for (auto& client : clients) {
            group->add(*client);
        }
    }
};

struct DrainingContender : WrapperClients {
    std::vector<std::unique_ptr<DrainingLoop>> loops;
    void start(long count, int port) override
    {
        make(count, port);
        for (auto& client : clients) {
            loops.push_back(std::make_unique<DrainingLoop>(*client));
            DrainingLoop* loop = loops.back().get();
            std::thread([loop] { loop->run(); }).detach();
        }
    }
};

struct RawContender : Contender {
    std::vector<mosquitto*> handles;
    void start(long count, int port) override
    {
        for (long i = 0; i < count; ++i) {
            mosquitto* mosq = mosquitto_new(("bench-many-" + std::to_string(i)).c_str(), true, nullptr);
            mosquitto_connect_callback_set(mosq, [](mosquitto*, void*, int rc) {
                if (rc == 0) {
                    ++g_nConnected;
                }
            });
            mosquitto_publish_callback_set(mosq, [](mosquitto*, void*, int) { ++g_nAcked; });
            mosquitto_connect(mosq, "127.0.0.1", port, 60);
            mosquitto_loop_start(mosq);
            handles.push_back(mosq);
        }
    }
    void publish(long client, const std::string& payload) override
    {
        mosquitto_publish(handles[static_cast<std::size_t>(client)], nullptr, "bench/many",
                          static_cast<int>(payload.size()), payload.data(), 1, false);
    }
};

#if KELMOSQUITTO_BENCH_HAVE_PAHO
struct PahoCallback : mqtt::callback {
    void connected(const std::string&) override { ++g_nConnected; }
    void delivery_complete(mqtt::delivery_token_ptr) override { ++g_nAcked; }
};

struct PahoContender : Contender {
    PahoCallback callback;
    std::vector<std::unique_ptr<mqtt::async_client>> clients;
    void start(long count, int port) override
    {
        for (long i = 0; i < count; ++i) {
            mqtt::create_options create(MQTTVERSION_3_1_1);
            clients.push_back(std::make_unique<mqtt::async_client>(
                "tcp://127.0.0.1:" + std::to_string(port), "bench-many-" + std::to_string(i),
                create, static_cast<mqtt::iclient_persistence*>(nullptr)));
            clients.back()->set_callback(callback);
            mqtt::connect_options options;
            options.set_clean_session(true);
            options.set_keep_alive_interval(60);
            try {
                clients.back()->connect(options);
            } catch (const mqtt::exception&) {
            }
        }
    }
    void publish(long client, const std::string& payload) override
    {
        try {
            clients[static_cast<std::size_t>(client)]->publish("bench/many", payload.data(),
                                                               payload.size(), 1, false);
        } catch (const mqtt::exception&) {
        }
    }
};
#endif

std::unique_ptr<Contender> contender(const std::string& kind)
{
    if (kind == "group") {
        return std::make_unique<GroupContender>();
    }
    if (kind == "draining") {
        return std::make_unique<DrainingContender>();
    }
    if (kind == "raw") {
        return std::make_unique<RawContender>();
    }
#if KELMOSQUITTO_BENCH_HAVE_PAHO
    if (kind == "paho") {
        return std::make_unique<PahoContender>();
    }
#endif
    return nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    const bench::Arguments args(argc, argv,
                                {{"port", "1883"},
                                 {"kind", "group"},
                                 {"clients", "1000"},
                                 {"idle-seconds", "5"},
                                 {"publish-seconds", "5"},
                                 {"rate", "10"},
                                 {"connect-seconds", "30"}});
    const long clients = args.number("clients");
    const long rate = args.number("rate");
    mosquitto_lib_init();
    std::unique_ptr<Contender> chosen = contender(args.text("kind"));
    if (!chosen) {
        std::fprintf(stderr, "bench clients: no contender %s\n", args.text("kind").c_str());
        return 2;
    }
    g_nStatusFd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    const long rssBefore = statusField("VmRSS");
    chosen->start(clients, static_cast<int>(args.number("port")));
    // Those that can connect do so within the time; the rest never will.
    const bench::Clock::time_point connectEnd =
        bench::Clock::now() + std::chrono::seconds(args.number("connect-seconds"));
    while (g_nConnected.load() < clients && bench::Clock::now() < connectEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Settled: subscriptions, first keep-alive work and threads' stacks.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long working = g_nConnected.load();
    const long rssKiB = statusField("VmRSS") - rssBefore;
    const long threads = statusField("Threads");

    const long idleSeconds = args.number("idle-seconds");
    const double idleStart = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const double idleCpu = cpuSeconds() - idleStart;

    // Each client publishes rate messages a second, spread over the second.
    const std::string payload(64, 'x');
    const long publishSeconds = args.number("publish-seconds");
    const double publishStart = cpuSeconds();
    const long ackedBefore = g_nAcked.load();
    long sent = 0;
    const bench::Clock::time_point begin = bench::Clock::now();
    // A contender whose publish calls take longer than the rate leaves makes
    // fewer rounds in the time: each round is counted as it is made.
    const bench::Clock::time_point end = begin + std::chrono::seconds(publishSeconds);
    for (long tick = 0; bench::Clock::now() < end; ++tick) {
        std::this_thread::sleep_until(begin + std::chrono::microseconds(tick * 1000000 / rate));
        for (long i = 0; i < clients; ++i) {
            chosen->publish(i, payload);
        }
        sent += working;
    }
    // The acknowledgements still under way.
    const bench::Clock::time_point settle = bench::Clock::now() + std::chrono::seconds(5);
    while (g_nAcked.load() - ackedBefore < sent && bench::Clock::now() < settle) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double publishCpu = cpuSeconds() - publishStart;
    const long acked = g_nAcked.load() - ackedBefore;

    char line[512];
    std::snprintf(line, sizeof line,
                  "working=%ld threads=%ld rssKiB=%.2f idleUs=%.3f messageUs=%.2f acked=%ld sent=%ld",
                  working, threads, static_cast<double>(rssKiB) / static_cast<double>(clients),
                  idleCpu * 1e6 / static_cast<double>(clients * idleSeconds),
                  acked > 0 ? publishCpu * 1e6 / static_cast<double>(acked) : 0.0, acked, sent);
    bench::printResult(line);
    std::fflush(stderr);
    // Thousands of clients need no orderly end here.
    std::_Exit(0);
}
