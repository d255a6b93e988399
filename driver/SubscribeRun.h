#pragma once

#include <kelmosquitto/KelMosquitto.h>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cstdint>
#include <string>

// MQTT 3.1.1 over TLS on 127.0.0.1:1884 with a last will and a recorded
// subscription on "test_topic"; prints what arrives until a key is pressed.
void startSubscribe();
void runSubscribeTest();

// Appends a user property whose value is the decimal text of value.
void addUserProperty(mosquitto_property** list, const std::string& name, int64_t value);

// The run's last will, "abcd" on "aa", QoS 0, with the user properties TYPE,
// SN and RESPONSETOPIC. MQTT 3.1.1 cannot carry properties, so under it the
// same will goes without them (KelMosquitto::setWill).
void requestLastWill(KelMosquitto& client);
