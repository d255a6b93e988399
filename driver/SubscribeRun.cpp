#include "SubscribeRun.h"

#include "FormatText.h"
#include "MyKelMosquitto.h"
#include "SubscribeSettings.h"

#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <thread>

void addUserProperty(mosquitto_property** list, const std::string& name, int64_t value)
{
    std::ostringstream text;
    text << value;
    mosquitto_property_add_string_pair(list, MQTT_PROP_USER_PROPERTY, name.c_str(),
                                       text.str().c_str());
}

void startSubscribe()
{
    std::printf("startSubscribe\n");
    std::thread run(runSubscribeTest);
    run.join();
}

void runSubscribeTest()
{
    const SubscribeSettings settings = SubscribeSettings::fromEnvironment();

    char clientId[kTextBufferSize] = {};
    formatText(clientId, "vorlix_subscribe_%" PRId64, static_cast<int64_t>(0));

    MyKelMosquitto client;
    client.create(clientId);
    mosquitto_int_option(client.m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);

    mosquitto_property* willProperties = nullptr;
    addUserProperty(&willProperties, "TYPE", 9527);
    addUserProperty(&willProperties, "SN", 1024);
    mosquitto_property_add_string_pair(&willProperties, MQTT_PROP_USER_PROPERTY, "RESPONSETOPIC",
                                       "nm/up/nms-nmc/abcd");
    if (mosquitto_will_set_v5(client.m_mosq, "aa", 4, "abcd", 0, false, willProperties) !=
        MOSQ_ERR_SUCCESS) {
        // The library owns the list only when it accepts the will; MQTT 3.1.1
        // refuses a will with properties.
        mosquitto_property_free_all(&willProperties);
    }

    const int tlsRet = client.setTls(settings.strCaFile, "", "", "");
    if (tlsRet != MOSQ_ERR_SUCCESS) {
        // Never fall back to plain MQTT: the login would travel in clear text.
        std::printf("setTls ret=%d,(%s),caFile=%s: TLS could not be set up, not connecting\n",
                    tlsRet, mosquitto_strerror(tlsRet), settings.strCaFile.c_str());
        return;
    }
    mosquitto_tls_insecure_set(client.m_mosq, true);
    client.setUserPassword(settings.strUser, settings.strPassword);
    client.setReconnectDelay(15, 15, false);

    int ret = client.connect("127.0.0.1", 1884, 60, "");
    client.startThread();
    std::printf("loopStart ret=%d,(%s)\n", ret, mosquitto_strerror(ret));

    int mid = 0;
    client.addSubscription(mid, "test_topic");
    ret = mosquitto_subscribe_v5(client.m_mosq, &mid, "test_topic", 1, 0, nullptr);
    std::printf("subscribe ret=%d,(%s)\n", ret, mosquitto_strerror(ret));

    std::getchar();
    client.exitThread();
}
