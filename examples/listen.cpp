// Prints the messages that arrive on one topic:
//
//   kelmosquitto-listen [HOST [PORT [TOPIC [COUNT]]]]
//
// defaults 127.0.0.1, 1883, test_topic and 0. It stops after COUNT messages
// (0: no limit), or when a line is typed or its input ends.
//
// The client derives from the logging client, which prints every library
// event and runs the network loop on a thread of its own, reconnecting after
// a lost connection. The subscription is only recorded: the wrapper issues it
// on every connect, so it survives a restart of the broker. It speaks MQTT 5
// and prints the content type and user properties a message carries.

#include <kelmosquitto/ErrorText.h>
#include <kelmosquitto/MyKelMosquitto.h>
#include <kelmosquitto/PropertyList.h>
#include <kelmosquitto/SubscriptionOptions.h>

#include <mosquitto.h>
#include <poll.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

class Listener : public MyKelMosquitto {
public:
    // The loop thread must end while this class's part still exists.
    ~Listener() override { exitThread(); }

    // Runs on the loop thread. The message belongs to the library and lives
    // only for this call; its payload has no terminating zero.
    void onMessage(const mosquitto_message* message, const mosquitto_property* props) override
    {
        const char* payload =
            message->payloadlen > 0 ? static_cast<const char*>(message->payload) : "";
        std::printf("received %s: %.*s\n", message->topic, message->payloadlen, payload);
        // The readers copy what they return.
        if (const std::optional<std::string> type = PropertyList::contentType(props)) {
            std::printf("  content type: %s\n", type->c_str());
        }
        for (const UserProperty& property : PropertyList::userProperties(props)) {
            std::printf("  %s: %s\n", property.name.c_str(), property.value.c_str());
        }
        m_nReceived.fetch_add(1);
    }

    // The library's debug chatter is left out; warnings and errors are kept.
    void onLog(int level, const char* str) override
    {
        if ((level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) != 0) {
            MyKelMosquitto::onLog(level, str);
        }
    }

    int received() const { return m_nReceived.load(); }

private:
    std::atomic<int> m_nReceived{0};
};

// Waits up to timeoutMs for a typed line or the end of input.
bool inputReady(int timeoutMs)
{
    pollfd input{0, POLLIN, 0};
    return poll(&input, 1, timeoutMs) > 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string host = argc > 1 ? argv[1] : "127.0.0.1";
    const int port = argc > 2 ? std::atoi(argv[2]) : 1883;
    const std::string topic = argc > 3 ? argv[3] : "test_topic";
    const int limit = argc > 4 ? std::atoi(argv[4]) : 0;

    // Someone watches the output live, often through a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    Listener client;
    client.create("");  // the library picks an identifier; clean session
    client.setProtocol(MQTT_PROTOCOL_V5);
    SubscriptionOptions options;  // QoS 1
    options.noLocal = true;       // none of this client's own messages
    const int rc = client.addSubscription(topic, options);
    if (rc != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "kelmosquitto-listen: topic %s: %s\n", topic.c_str(),
                     errorText(rc));
        return 1;
    }
    client.setReconnectDelay(1, 1, false);
    // A failed connect is printed by onDisconnect; the loop thread retries it.
    client.connect(host, port, 60, "");
    client.startThread();

    while (limit == 0 || client.received() < limit) {
        if (inputReady(100)) {
            break;
        }
    }
    client.exitThread();
    return 0;
}
