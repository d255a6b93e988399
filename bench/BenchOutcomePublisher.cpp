// Publishes --messages QoS 1 messages through the wrapper on the plain
// listener, on the library's own loop thread, and reports on standard error
// "result seconds=S" from the first publish to the last acknowledgement:
//   --mode plain      publish(), no completion; done when nothing is held
//   --mode callback   a callback per message
//   --mode waitable   a Completion per message, waiting on every 1000th
// A publish past the queue limit is tried again, as a program would.
// With --mode memory it connects nowhere and reports the heap bytes per
// queued message of each form: "result raw=B plain=B callback=B waitable=B"
// (raw: mosquitto_publish on the handle, which the wrapper does not count).

#include "BenchCommon.h"

#include <kelmosquitto/Completion.h>
#include <kelmosquitto/KelMosquitto.h>

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

// Heap bytes per message that publishes of one form hold while queued.
double heldBytesPerMessage(const std::string& form, long messages)
{
    KelMosquitto client;
    client.create("");
    QueueLimit limit;
    limit.messages = QueueLimit::kMostMessages;
    limit.bytes = 1ul << 30;
    client.setQueueLimit(limit);
    std::vector<Completion> completions;
    completions.reserve(static_cast<std::size_t>(messages));
    std::atomic<long> done{0};
    const std::string payload = bench::floodPayload(0, 64);
    const std::size_t before = mallinfo2().uordblks;
    for (long i = 0; i < messages; ++i) {
        if (form == "raw") {
            mosquitto_publish(client.m_mosq, nullptr, "bench/outcome",
                              static_cast<int>(payload.size()), payload.data(), 1, false);
        } else if (form == "plain") {
            client.publish("bench/outcome", payload, 1);
        } else if (form == "callback") {
            client.publishWithOutcome("bench/outcome", payload, 1, false, nullptr,
                                      [&done](const Outcome&) { ++done; });
        } else {
            completions.emplace_back();
            client.publishWithOutcome("bench/outcome", payload, 1, false, nullptr,
                                      completions.back().callback());
        }
    }
    const std::size_t after = mallinfo2().uordblks;
    // The vector of handles is the program's, not the completion's.
    const double handles = form == "waitable" ? sizeof(Completion) : 0.0;
    // Signed: a sanitizer's allocator may report nothing here.
    return (static_cast<double>(after) - static_cast<double>(before)) /
               static_cast<double>(messages) -
           handles;
}

}  // namespace

int main(int argc, char** argv)
{
    const bench::Arguments args(argc, argv,
                                {{"port", "1883"},
                                 {"messages", "100000"},
                                 {"size", "64"},
                                 {"mode", "plain"}});
    const long messages = args.number("messages");
    const std::string mode = args.text("mode");
    mosquitto_lib_init();
    if (mode == "memory") {
        const long queued = messages < 60000 ? messages : 60000;
        char line[200];
        std::snprintf(line, sizeof line, "raw=%.1f plain=%.1f callback=%.1f waitable=%.1f",
                      heldBytesPerMessage("raw", queued), heldBytesPerMessage("plain", queued),
                      heldBytesPerMessage("callback", queued),
                      heldBytesPerMessage("waitable", queued));
        bench::printResult(line);
        mosquitto_lib_cleanup();
        return 0;
    }
    int status = 0;
    {
        KelMosquitto client;
        client.create("");
        // The same window as the raw publisher's.
        mosquitto_max_inflight_messages_set(client.m_mosq, 1000);
        if (client.connect("127.0.0.1", static_cast<int>(args.number("port")), 60, "") != 0 ||
            mosquitto_loop_start(client.m_mosq) != 0 ||
            !client.waitConnected(std::chrono::seconds(10)).succeeded()) {
            std::fprintf(stderr, "outcome publisher: not connected\n");
            return 1;
        }
        std::atomic<long> acknowledged{0};
        std::atomic<long> failed{0};
        // A refusal at the queue limit is tried again below.
        const OnOutcome count = [&](const Outcome& outcome) {
            if (outcome.cause != Outcome::Cause::QueueLimit) {
                outcome.succeeded() ? ++acknowledged : ++failed;
            }
        };
        std::vector<std::string> payloads;
        for (long i = 0; i < 1000; ++i) {
            payloads.push_back(bench::floodPayload(i, args.number("size")));
        }
        const bench::Clock::time_point start = bench::Clock::now();
        for (long i = 0; i < messages; ++i) {
            const std::string& payload = payloads[static_cast<std::size_t>(i % 1000)];
            for (;;) {
                int rc = MOSQ_ERR_SUCCESS;
                if (mode == "plain") {
                    rc = client.publish("bench/outcome", payload, 1);
                } else if (mode == "callback") {
                    rc = client.publishWithOutcome("bench/outcome", payload, 1, false, nullptr,
                                                   count);
                } else {
                    Completion completion;
                    rc = client.publishWithOutcome("bench/outcome", payload, 1, false, nullptr,
                                                   completion.callback());
                    if (rc == MOSQ_ERR_SUCCESS && i % 1000 == 999 &&
                        completion.wait(std::chrono::seconds(60)) != Completion::Wait::Done) {
                        rc = MOSQ_ERR_TIMEOUT;
                    }
                }
                if (rc != MOSQ_ERR_NOMEM) {
                    if (rc != MOSQ_ERR_SUCCESS) {
                        std::fprintf(stderr, "outcome publisher: %s\n", mosquitto_strerror(rc));
                        status = 1;
                    }
                    break;
                }
                std::this_thread::yield();
            }
        }
        // The count is released before the callback runs.
        while ((client.heldMessages() > 0 ||
                (mode == "callback" && acknowledged.load() + failed.load() < messages)) &&
               bench::secondsSince(start) < 120) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const double seconds = bench::secondsSince(start);
        if (client.heldMessages() > 0 || failed.load() > 0 ||
            (mode == "callback" && acknowledged.load() != messages)) {
            std::fprintf(stderr, "outcome publisher: not every message was acknowledged (%ld of %ld, %ld failed, %zu held)\n", acknowledged.load(), messages, failed.load(), client.heldMessages());
            status = 1;
        }
        bench::printResult("seconds=" + std::to_string(seconds));
        client.disconnect();
        mosquitto_loop_stop(client.m_mosq, false);
    }
    mosquitto_lib_cleanup();
    return status;
}
