/*
 * Runs a TLS subscription on a thread of its own, which the start function joins. The client is
 * created first, then gets its protocol version, will, TLS files and credentials, all before the
 * connect that uses them; a refusal of the TLS files or the credentials returns before any
 * connection is tried. After the connect the loop thread starts, the topic is both recorded and
 * subscribed, and the run blocks in the key wait until it is time to stop the thread.
 */
#include "SubscribeRun.h"

#include "ConsoleWait.h"
#include <kelmosquitto/ErrorText.h>
#include "FormatText.h"
#include <kelmosquitto/MyKelMosquitto.h>
#include "OutputCheck.h"
#include "SubscribeSettings.h"
#include <kelmosquitto/TlsFileCheck.h>

#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <thread>

// An MQTT user property is a pair of strings, so the number goes in as text: 9527 becomes "9527".
void addUserProperty(mosquitto_property** list, const std::string& name, int64_t value)
{
    std::ostringstream text;
    text << value;
    mosquitto_property_add_string_pair(list, MQTT_PROP_USER_PROPERTY, name.c_str(),
                                       text.str().c_str());
}

void requestLastWill(KelMosquitto& client)
{
    // Must start as null, which the library takes as an empty list; this function owns the list
    // and frees it before returning.
    mosquitto_property* willProperties = nullptr;
    addUserProperty(&willProperties, "TYPE", 9527);
    addUserProperty(&willProperties, "SN", 1024);
    mosquitto_property_add_string_pair(&willProperties, MQTT_PROP_USER_PROPERTY, "RESPONSETOPIC",
                                       "nm/up/nms-nmc/abcd");
    // Under MQTT 3.1.1 the will goes without its properties.
    client.setWill("aa", "abcd", 0, false, willProperties);
    mosquitto_property_free_all(&willProperties);
}

void startSubscribe()
{
    printOutput("startSubscribe\n");
    std::thread run(runSubscribeTest);
    // A std::thread that is destroyed while still joinable terminates the process, so this join is
    // required.
    run.join();
}

void runSubscribeTest()
{
    const SubscribeSettings settings = SubscribeSettings::fromEnvironment();

    char clientId[kTextBufferSize] = {};
    formatText(clientId, "vorlix_subscribe_%" PRId64, static_cast<int64_t>(0));

    MyKelMosquitto client;
    client.create(clientId);
    // Set before the connect, because the version is part of the CONNECT packet.
    mosquitto_int_option(client.m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);

    requestLastWill(client);

    const int tlsRet = client.setTls(settings.strCaFile, "", "", "");
    if (tlsRet != MOSQ_ERR_SUCCESS) {
        // Never fall back to plain MQTT: the login would travel in clear text.
        // A file that is there but cannot serve is named with its reason.
        const tlsfile::Problem caProblem =
            tlsfile::check(settings.strCaFile, tlsfile::Role::CaCertificates);
        // For the two excluded results the library's own return code is printed instead: with None
        // the file check found nothing to name.
        if (caProblem != tlsfile::Problem::None && caProblem != tlsfile::Problem::Unreadable) {
            printOutput("setTls caFile=%s: %s, not connecting\n", settings.strCaFile.c_str(),
                        tlsfile::text(caProblem));
        } else {
            printOutput(
                "setTls ret=%d,(%s),caFile=%s: TLS could not be set up, not connecting\n",
                tlsRet, errorText(tlsRet), settings.strCaFile.c_str());
        }
        return;
    }
    mosquitto_tls_insecure_set(client.m_mosq, true);
    const int loginRet = client.setUserPassword(settings.strUser, settings.strPassword);
    if (loginRet != MOSQ_ERR_SUCCESS) {
        // Without credentials the connect would log in as nobody. Only the
        // user name is checked by the library, unless it is missing.
        const char* setting = settings.strUser.empty()
                                  ? "KELMOSQUITTO_PASSWORD is set without KELMOSQUITTO_USERNAME"
                                  : "KELMOSQUITTO_USERNAME is refused";
        printOutput("setUserPassword ret=%d,(%s): %s, not connecting\n", loginRet,
                    errorText(loginRet), setting);
        return;
    }
    client.setReconnectDelay(15, 15, false);

    // A failed connect does not end the run: the result is only printed, and the thread starts
    // either way.
    int ret = client.connect("127.0.0.1", 1884, 60, "");
    client.startThread();
    printOutput("loopStart ret=%d,(%s)\n", ret, errorText(ret));

    int mid = 0;
    client.addSubscription(mid, "test_topic");
    ret = mosquitto_subscribe_v5(client.m_mosq, &mid, "test_topic", 1, 0, nullptr);
    printOutput("subscribe ret=%d,(%s)\n", ret, errorText(ret));

    waitForKey("press Enter to stop the client");
    // Stops the loop thread while client still exists, before its destructor runs at the end of
    // this scope.
    client.exitThread();
}
