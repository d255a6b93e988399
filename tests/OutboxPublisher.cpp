// A publisher with an outbox, for the tests that kill it: publishes numbered
// messages "msg-N" on outbox/test through an Outbox on --store and prints one
// line per event on standard output:
//   opened stored=S             the store is open with S messages in it
//   open-error RESULT: TEXT     it is not (exit code 3)
//   connected rc=RC             a CONNACK
//   accepted N                  publish() of message N returned 0
//   refused N cause=C code=RC: REASON
//   published                   every publish() has returned
//   done stored=S resent=R      --wait: every outcome came (exit code 0)
// Without --wait it then waits until standard input ends or it is killed.

#include <kelmosquitto/KelMosquitto.h>
#include <kelmosquitto/Outbox.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

const char* resultName(Outbox::OpenResult result)
{
    switch (result) {
    case Outbox::OpenResult::Opened: return "Opened";
    case Outbox::OpenResult::NotAnOutbox: return "NotAnOutbox";
    case Outbox::OpenResult::NewerFormat: return "NewerFormat";
    case Outbox::OpenResult::Damaged: return "Damaged";
    case Outbox::OpenResult::InUse: return "InUse";
    case Outbox::OpenResult::OtherClient: return "OtherClient";
    case Outbox::OpenResult::Failed: return "Failed";
    }
    return "?";
}

const char* causeName(Outcome::Cause cause)
{
    switch (cause) {
    case Outcome::Cause::QueueLimit: return "QueueLimit";
    case Outcome::Cause::Store: return "Store";
    case Outcome::Cause::Library: return "Library";
    default: return "other";
    }
}

class Publisher : public KelMosquitto {
public:
    void onConnect(int rc, int, const mosquitto_property*) override
    {
        std::printf("connected rc=%d\n", rc);
    }
};

const char* option(int argc, char** argv, const char* name, const char* fallback)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) {
            return argv[i + 1];
        }
    }
    return fallback;
}

bool flag(int argc, char** argv, const char* name)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    const std::string store = option(argc, argv, "--store", "outbox.db");
    const std::string id = option(argc, argv, "--id", "outbox-publisher");
    const int port = std::atoi(option(argc, argv, "--port", "1883"));
    const long count = std::atol(option(argc, argv, "--count", "0"));
    const long first = std::atol(option(argc, argv, "--first", "0"));
    const int qos = std::atoi(option(argc, argv, "--qos", "1"));
    const long limit = std::atol(option(argc, argv, "--limit", "30000"));
    const long size = std::atol(option(argc, argv, "--size", "0"));
    const long fileLimit = std::atol(option(argc, argv, "--file-limit", "0"));
    const bool powerCut = std::strcmp(option(argc, argv, "--durability", "process"), "power") == 0;
    if (fileLimit > 0) {
        // A full disk: writes past the limit fail with EFBIG instead of
        // raising SIGXFSZ.
        signal(SIGXFSZ, SIG_IGN);
        rlimit bound{static_cast<rlim_t>(fileLimit), static_cast<rlim_t>(fileLimit)};
        setrlimit(RLIMIT_FSIZE, &bound);
    }
    mosquitto_lib_init();
    int status = 0;
    {
        std::atomic<long> resent{0};
        Outbox outbox;
        const Outbox::OpenResult opened = outbox.open(
            store, id, powerCut ? Outbox::Durability::PowerCut : Outbox::Durability::ProcessDeath,
            [&resent](const Outbox::Message&, const Outcome& outcome) {
                if (outcome.succeeded()) {
                    ++resent;
                }
            });
        if (opened != Outbox::OpenResult::Opened) {
            std::printf("open-error %s: %s\n", resultName(opened), outbox.error().c_str());
            mosquitto_lib_cleanup();
            return 3;
        }
        std::printf("opened stored=%zu\n", outbox.storedMessages());
        Publisher client;
        client.create(id);
        QueueLimit queueLimit;
        queueLimit.messages = static_cast<std::size_t>(limit);
        client.setQueueLimit(queueLimit);
        client.setReconnectDelay(1, 1, false);
        mosquitto_max_inflight_messages_set(client.m_mosq, 1000);
        outbox.attach(client);
        client.connect("127.0.0.1", port, 60, "");
        mosquitto_loop_start(client.m_mosq);
        const std::string padding(static_cast<std::size_t>(size), 'x');
        for (long n = first; n < first + count; ++n) {
            const std::string payload = "msg-" + std::to_string(n) + padding;
            // A refusal comes before publish() returns; other outcomes come later.
            const auto refusal = std::make_shared<Outcome>();
            const int rc = outbox.publish("outbox/test", payload, qos, false,
                                          [refusal](const Outcome& outcome) {
                                              if (!outcome.succeeded()) {
                                                  *refusal = outcome;
                                              }
                                          });
            if (rc == MOSQ_ERR_SUCCESS) {
                std::printf("accepted %ld\n", n);
            } else {
                std::printf("refused %ld cause=%s code=%d: %s\n", n, causeName(refusal->cause), rc,
                            refusal->reason.c_str());
            }
        }
        std::printf("published\n");
        if (flag(argc, argv, "--wait")) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (outbox.storedMessages() > 0 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            std::printf("done stored=%zu resent=%ld\n", outbox.storedMessages(), resent.load());
            status = outbox.storedMessages() == 0 ? 0 : 1;
        } else {
            char buffer[64];
            while (read(0, buffer, sizeof buffer) > 0) {
            }
        }
        client.disconnect();
        mosquitto_loop_stop(client.m_mosq, false);
        outbox.close();
    }
    mosquitto_lib_cleanup();
    return status;
}
