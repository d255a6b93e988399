// QoS 1 publishing through an Outbox, for the outbox section; reports on
// standard error "result ...":
//   --mode flood   --messages split over --threads threads, publishWithOutcome
//                  through an outbox on --file (--store process or power) or
//                  straight (--store none); a callback per message and a
//                  Completion on every 1000th, waited for. "seconds=S" from
//                  the first publish to the last outcome.
//   --mode fill    no broker: --messages stored in --file, then
//                  "held=B closed=B" (bytes on disk per message, file and log,
//                  while held and after close)
//   --mode resend  opens the filled --file and connects: "seconds=S" from the
//                  open to the last outcome of the messages it held
// On the library's own loop thread, 1,000 in flight. A publish refused at
// the queue limit is tried again, as a program would.

#include "BenchCommon.h"

#include <kelmosquitto/Completion.h>
#include <kelmosquitto/KelMosquitto.h>
#include <kelmosquitto/Outbox.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* const kTopic = "bench/outbox";
const char* const kClientId = "bench-outbox";

// A path that cannot be stat'ed counts as 0 bytes, so adding the size of a log that does not exist
// leaves the sum correct.
double fileBytes(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<double>(info.st_size) : 0.0;
}

// The steps run in order and stop at the first failure. The in-flight window is set before
// connecting so that it holds from the first message, and the loop thread must be running before
// waitConnected, since it is what reads the broker's reply.
bool connectClient(KelMosquitto& client, long port)
{
    mosquitto_max_inflight_messages_set(client.m_mosq, 1000);
    return client.connect("127.0.0.1", static_cast<int>(port), 60, "") == 0 &&
           mosquitto_loop_start(client.m_mosq) == 0 &&
           client.waitConnected(std::chrono::seconds(10)).succeeded();
}

}  // namespace

// All modes share the setup of outbox and client. Fill returns early without connecting; flood and
// resend go on to one common wait for outcomes, and only flood starts publisher threads.
int main(int argc, char** argv)
{
    const bench::Arguments args(argc, argv,
                                {{"port", "1883"},
                                 {"messages", "100000"},
                                 {"size", "64"},
                                 {"threads", "1"},
                                 {"store", "process"},
                                 {"file", "bench-outbox.db"},
                                 {"mode", "flood"}});
    const long messages = args.number("messages");
    const long threads = args.number("threads");
    const std::string mode = args.text("mode");
    const std::string store = args.text("store");
    const std::string file = args.text("file");
    // Any text but "power" selects ProcessDeath; with "none" the value goes unused because the
    // outbox is never opened.
    const Outbox::Durability durability =
        store == "power" ? Outbox::Durability::PowerCut : Outbox::Durability::ProcessDeath;
    mosquitto_lib_init();
    int status = 0;
    {
        // Callbacks on other threads raise these counters, hence atomics. They are declared before
        // the outbox and the client, so they outlive both.
        std::atomic<long> answered{0};
        std::atomic<long> failed{0};
        // Taken before open() so that a resend's time includes opening the filled file.
        const bench::Clock::time_point opening = bench::Clock::now();
        Outbox outbox;
        if (store != "none") {
            ::unlink((file + "-wal").c_str());
            // Resend needs the messages an earlier fill left in the file; the other modes start
            // with an empty one.
            if (mode != "resend") {
                ::unlink(file.c_str());
            }
            const Outbox::OpenResult opened =
                outbox.open(file, kClientId, durability, [&](const Outbox::Message&, const Outcome& outcome) {
                    // In resend mode nothing is published here, so this handler alone does the
                    // counting.
                    outcome.succeeded() ? ++answered : ++failed;
                });
            if (opened != Outbox::OpenResult::Opened) {
                std::fprintf(stderr, "outbox publisher: %s\n", outbox.error().c_str());
                return 1;
            }
        }
        KelMosquitto client;
        client.create(kClientId);
        QueueLimit limit;
        limit.messages = QueueLimit::kMostMessages;
        // 1 << 30 is 1,073,741,824 bytes, or 1 GiB.
        limit.bytes = 1ul << 30;
        client.setQueueLimit(limit);
        if (store != "none") {
            outbox.attach(client);
        }
        if (mode == "fill") {
            const std::string payload = bench::floodPayload(0, args.number("size"));
            for (long i = 0; i < messages; ++i) {
                if (outbox.publish(kTopic, payload, 1, false, nullptr) != 0) {
                    std::fprintf(stderr, "outbox publisher: not stored\n");
                    return 1;
                }
            }
            // Measured while the outbox is still open, so the log counts too: 20,000,000 bytes for
            // 100,000 messages gives 200. The same sum after close() shows what remains.
            const double held = (fileBytes(file) + fileBytes(file + "-wal")) / static_cast<double>(messages);
            outbox.close();
            const double closed = (fileBytes(file) + fileBytes(file + "-wal")) / static_cast<double>(messages);
            bench::printResult("held=" + std::to_string(held) + " closed=" + std::to_string(closed));
            mosquitto_lib_cleanup();
            return 0;
        }
        // The stored count is read before connecting, while no acknowledgement can have arrived
        // yet.
        const long expected = mode == "resend" ? static_cast<long>(outbox.storedMessages()) : messages;
        if (!connectClient(client, args.number("port"))) {
            std::fprintf(stderr, "outbox publisher: not connected\n");
            return 1;
        }
        const OnOutcome count = [&](const Outcome& outcome) {
            outcome.succeeded() ? ++answered : ++failed;
        };
        // Built before the clock starts, then only read, so the threads can share them without a
        // lock.
        std::vector<std::string> payloads;
        for (long i = 0; i < 1000; ++i) {
            payloads.push_back(bench::floodPayload(i, args.number("size")));
        }
        const bench::Clock::time_point start = mode == "resend" ? opening : bench::Clock::now();
        // Publishes the half-open range [from, to), so neighbouring ranges can share a bound.
        const auto publisher = [&](long from, long to) {
            for (long i = from; i < to; ++i) {
                const std::string& payload = payloads[static_cast<std::size_t>(i % 1000)];
                // True for i = 999, 1999 and so on: each thread stops there until that message has
                // its outcome.
                const bool bWait = i % 1000 == 999;
                Completion completion;
                const OnOutcome onOutcome =
                    bWait ? OnOutcome([&count, done = completion.callback()](const Outcome& o) {
                        count(o);
                        done(o);
                    })
                          : count;
                // Starts as the retry code so that the loop body runs at least once.
                int rc = MOSQ_ERR_NOMEM;
                while (rc == MOSQ_ERR_NOMEM) {
                    // A refusal at the limit gets no count: it is tried again.
                    const OnOutcome once = [onOutcome](const Outcome& o) {
                        // Dropping the refusal also keeps the Completion pending, so that it
                        // reports the attempt that was accepted.
                        if (o.cause != Outcome::Cause::QueueLimit) {
                            onOutcome(o);
                        }
                    };
                    rc = store == "none"
                             ? client.publishWithOutcome(kTopic, payload, 1, false, nullptr, once)
                             : outbox.publish(kTopic, payload, 1, false, once);
                    if (rc == MOSQ_ERR_NOMEM) {
                        std::this_thread::yield();
                    }
                }
                if (rc != MOSQ_ERR_SUCCESS) {
                    std::fprintf(stderr, "outbox publisher: %s\n", mosquitto_strerror(rc));
                    ++failed;
                } else if (bWait) {
                    // The result is not looked at: a message without an outcome after 60 seconds
                    // shows up as a shortfall in the final totals.
                    completion.wait(std::chrono::seconds(60));
                }
            }
        };
        if (mode == "flood") {
            std::vector<std::thread> workers;
            for (long t = 0; t < threads; ++t) {
                // Multiplying before dividing spreads the remainder and leaves no gap: 10 messages
                // on 3 threads give 0-3, 3-6 and 6-10.
                workers.emplace_back(publisher, messages * t / threads, messages * (t + 1) / threads);
            }
            for (std::thread& worker : workers) {
                worker.join();
            }
        }
        // Failures count towards the end too, so a failed message does not hold the run until the
        // 300-second limit.
        while (answered.load() + failed.load() < expected && bench::secondsSince(start) < 300) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const double seconds = bench::secondsSince(start);
        if (answered.load() != expected) {
            std::fprintf(stderr, "outbox publisher: %ld of %ld acknowledged, %ld failed\n",
                         answered.load(), expected, failed.load());
            status = 1;
        }
        // Printed even after a shortfall; the exit status of 1 tells such a run apart.
        bench::printResult("seconds=" + std::to_string(seconds) +
                           " messages=" + std::to_string(expected));
        // The order matters: without force, mosquitto_loop_stop waits for the thread to finish,
        // which it does only after a disconnect. The outbox closes once that thread can no longer
        // deliver outcomes.
        client.disconnect();
        mosquitto_loop_stop(client.m_mosq, false);
        outbox.close();
    }
    // Comes after the block so that the client is destroyed before the library is cleaned up.
    mosquitto_lib_cleanup();
    return status;
}
