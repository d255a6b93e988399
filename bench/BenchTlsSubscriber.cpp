// A counting subscriber on the TLS listener with a persistent session (fixed
// client id, clean session off) at QoS 1, built on raw libmosquitto ("raw")
// or on KelMosquitto ("wrapper"), run by mosquitto_loop_forever ("forever")
// or by DrainingLoop ("draining", wrapper only), on the main thread. With
// --read-ahead 1 (raw only) OpenSSL's read-ahead is turned on under the
// library's own loop: the case that leaves messages waiting in the TLS
// buffer until more data comes.
//
// Standard output: "ready" once the broker acknowledged the subscription;
// "last NS" (monotonic nanoseconds) when the flood's last message is in;
// "stamp NS PAYLOAD" for each message whose payload starts with 'B' or 'S'
// (the latency case's marked messages); "end count=N" at the end, which
// comes when standard input ends. Payloads "warmup" are not counted. The
// password comes from an owner-only file, never from the command line.
// With --end-at-last 1 it disconnects in the callback of the last message
// instead (the wrapper through disconnect(), which waits for the broker's
// close; raw through mosquitto_disconnect) and prints "closed NS" once its
// loop has returned. With --until-marker 1 it disconnects at a message
// "marker", which it does not count either: what a session is sent again
// before a message published after the reconnect.

#include "BenchCommon.h"
#include <kelmosquitto/DrainingLoop.h>
#include <kelmosquitto/KelMosquitto.h>

#include <mosquitto.h>
#include <openssl/ssl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

long long monotonicNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// What every contender does with a message; runs on the loop's thread only.
// m_end, when set, ends the connection at the last message or the marker.
class Counter {
public:
    Counter(long target, bool bUntilMarker) : m_nTarget(target), m_bUntilMarker(bUntilMarker) {}

    void subscribed()
    {
        std::printf("ready\n");
        std::fflush(stdout);
    }
    void message(const mosquitto_message* message)
    {
        const auto* payload = static_cast<const char*>(message->payload);
        const auto length = static_cast<std::size_t>(message->payloadlen);
        if (length == 6 && std::memcmp(payload, "warmup", 6) == 0) {
            return;
        }
        if (m_bUntilMarker && length == 6 && std::memcmp(payload, "marker", 6) == 0) {
            m_end();
            return;
        }
        ++m_nCount;
        if (length > 0 && (payload[0] == 'B' || payload[0] == 'S')) {
            const long long now = monotonicNanoseconds();
            const int head = static_cast<int>(std::min<std::size_t>(length, 40));
            std::printf("stamp %lld %.*s\n", now, head, payload);
            std::fflush(stdout);
        }
        if (m_nCount == m_nTarget) {
            std::printf("last %lld\n", monotonicNanoseconds());
            std::fflush(stdout);
            if (m_end && !m_bUntilMarker) {
                m_end();
            }
        }
    }
    long count() const { return m_nCount; }

    std::function<void()> m_end;

private:
    long m_nTarget;
    bool m_bUntilMarker;
    long m_nCount = 0;
};

class CountingClient : public KelMosquitto {
public:
    explicit CountingClient(Counter& counter) : m_counter(counter) {}

    void onSubscribe(int, int, const int*, const mosquitto_property*) override
    {
        m_counter.subscribed();
    }
    void onMessage(const mosquitto_message* message, const mosquitto_property*) override
    {
        m_counter.message(message);
    }

private:
    Counter& m_counter;
};

std::string s_topic;
bool s_bReadAhead = false;

void rawConnect(mosquitto* mosq, void*, int rc)
{
    if (s_bReadAhead) {
        SSL_set_read_ahead(static_cast<SSL*>(mosquitto_ssl_get(mosq)), 1);
    }
    if (rc == 0) {
        mosquitto_subscribe(mosq, nullptr, s_topic.c_str(), 1);
    }
}

void rawSubscribe(mosquitto*, void* userdata, int, int, const int*)
{
    static_cast<Counter*>(userdata)->subscribed();
}

void rawMessage(mosquitto*, void* userdata, const mosquitto_message* message)
{
    static_cast<Counter*>(userdata)->message(message);
}

std::string firstLine(const std::string& path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

int fail(const std::string& what, int rc)
{
    std::fprintf(stderr, "tls subscriber: %s: %s\n", what.c_str(), mosquitto_strerror(rc));
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const bench::Arguments args(argc, argv,
                                {{"client", "raw"},
                                 {"loop", "forever"},
                                 {"port", "1884"},
                                 {"cafile", ""},
                                 {"user", "root"},
                                 {"password-file", ""},
                                 {"id", "bench-tls"},
                                 {"topic", "bench/tls"},
                                 {"messages", "0"},
                                 {"read-ahead", "0"},
                                 {"keepalive", "60"},
                                 {"end-at-last", "0"},
                                 {"until-marker", "0"}});
    const std::string kind = args.text("client");
    const std::string loopKind = args.text("loop");
    const std::string caFile = args.text("cafile");
    const std::string user = args.text("user");
    const std::string password = firstLine(args.text("password-file"));
    const std::string id = args.text("id");
    const int port = static_cast<int>(args.number("port"));
    s_topic = args.text("topic");
    s_bReadAhead = args.number("read-ahead") != 0;
    const int keepalive = static_cast<int>(args.number("keepalive"));
    const bool bUntilMarker = args.number("until-marker") != 0;
    const bool bEndsItself = bUntilMarker || args.number("end-at-last") != 0;
    Counter counter(args.number("messages"), bUntilMarker);
    if ((kind != "raw" && kind != "wrapper") || (loopKind != "forever" && loopKind != "draining") ||
        (kind == "raw" && loopKind == "draining") || (kind != "raw" && s_bReadAhead)) {
        std::fprintf(stderr, "tls subscriber: --client raw|wrapper, --loop forever|draining "
                             "(draining: wrapper only), --read-ahead 0|1 (raw only)\n");
        return 2;
    }

    mosquitto_lib_init();
    std::unique_ptr<CountingClient> wrapper;
    mosquitto* mosq = nullptr;
    int rc = MOSQ_ERR_SUCCESS;
    if (kind == "wrapper") {
        wrapper = std::make_unique<CountingClient>(counter);
        wrapper->create(id);
        mosq = wrapper->m_mosq;
        if ((rc = wrapper->setTls(caFile, "", "", "")) != MOSQ_ERR_SUCCESS ||
            (rc = wrapper->setUserPassword(user, password)) != MOSQ_ERR_SUCCESS ||
            (rc = wrapper->addSubscription(0, s_topic)) != MOSQ_ERR_SUCCESS) {
            return fail("set-up", rc);
        }
    } else {
        mosq = mosquitto_new(id.c_str(), false, &counter);
        mosquitto_connect_callback_set(mosq, rawConnect);
        mosquitto_subscribe_callback_set(mosq, rawSubscribe);
        mosquitto_message_callback_set(mosq, rawMessage);
        if ((rc = mosquitto_tls_set(mosq, caFile.c_str(), nullptr, nullptr, nullptr, nullptr)) !=
                MOSQ_ERR_SUCCESS ||
            (rc = mosquitto_username_pw_set(mosq, user.c_str(), password.c_str())) !=
                MOSQ_ERR_SUCCESS) {
            return fail("set-up", rc);
        }
    }
    mosquitto_threaded_set(mosq, true);  // the stop comes from the input thread
    rc = wrapper ? wrapper->connect("127.0.0.1", port, keepalive, "")
                 : mosquitto_connect(mosq, "127.0.0.1", port, keepalive);
    if (rc != MOSQ_ERR_SUCCESS) {
        return fail("connect", rc);
    }

    std::unique_ptr<DrainingLoop> draining;
    if (loopKind == "draining") {
        draining = std::make_unique<DrainingLoop>(*wrapper);
    }
    // Each ends as a program on it would: the wrapper's disconnect() waits
    // for the broker's close, the library's disconnect closes at once.
    const auto end = [&] {
        if (wrapper) {
            wrapper->disconnect();
        } else {
            mosquitto_disconnect(mosq);
        }
    };
    // Otherwise the end of standard input ends the run: a requested
    // disconnect ends either loop.
    std::thread input;
    if (bEndsItself) {
        counter.m_end = end;
    } else {
        input = std::thread([&] {
            char byte = 0;
            while (read(STDIN_FILENO, &byte, 1) > 0) {
            }
            end();
        });
    }
    rc = draining ? draining->run() : mosquitto_loop_forever(mosq, -1, 1);
    if (bEndsItself) {
        std::printf("closed %lld\n", monotonicNanoseconds());
    } else {
        input.join();
    }
    std::printf("end count=%ld\n", counter.count());
    std::fflush(stdout);
    if (rc != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "tls subscriber: loop ended: %s\n", mosquitto_strerror(rc));
    }
    draining.reset();
    if (!wrapper) {
        mosquitto_destroy(mosq);
    }
    wrapper.reset();
    mosquitto_lib_cleanup();
    return 0;
}
