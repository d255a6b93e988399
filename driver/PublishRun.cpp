/*
 * Publishes test messages from a separate thread that the start function joins at once, so the
 * caller blocks for the whole run, at least 100 seconds.
 */
#include "PublishRun.h"

#include "FormatText.h"
#include <kelmosquitto/MyKelMosquitto.h>
#include "OutputCheck.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>

int32_t s_nMid = 0;

void startPublish()
{
    printOutput("startPublish\n");
    std::thread run(runPublishTest);
    run.join();
}

void runPublishTest()
{
    char clientId[kTextBufferSize] = {};
    formatText(clientId, "vorlix_publish_%" PRId64, static_cast<int64_t>(0));

    MyKelMosquitto client;
    client.create(clientId);
    client.connect("127.0.0.1", 1883, 60, "");
    mosquitto_loop_start(client.m_mosq);

    for (int i = 0; i < 100; ++i) {
        char payload[kTextBufferSize];
        std::memset(payload, 0, sizeof payload);
        // The number comes from the last stored identifier, not from i: s_nMid starts at 0, so the
        // first text is "test message 1".
        formatText(payload, "test message %d", s_nMid + 1);
        const int ret = mosquitto_publish_v5(client.m_mosq, &s_nMid, "test_topic",
                                             static_cast<int>(std::strlen(payload)), payload, 0,
                                             false, nullptr);
        printOutput("publish ret=%d\n", ret);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }

    client.disconnect();
    // Without force this waits for the network thread to end by itself, so the disconnect has to
    // come first.
    mosquitto_loop_stop(client.m_mosq, false);
}
