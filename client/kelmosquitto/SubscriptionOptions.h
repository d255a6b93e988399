#pragma once

#include <kelmosquitto/PropertyList.h>

// What a subscription of KelMosquitto's registry asks the broker for, beyond
// its filter (KelMosquitto::addSubscription). The three options and the
// properties are MQTT 5's; MQTT 3.1.1 carries the QoS alone.
struct SubscriptionOptions {
    int qos = 1;                     // requested QoS, 0 to 2
    bool noLocal = false;            // the broker sends this client none of its own messages
    bool retainAsPublished = false;  // forwarded messages keep the retain flag they were published with
    // Retained messages at subscribe: 0 at every subscribe, re-issues
    // included; 1 only when the subscription is new to the broker; 2 never.
    int retainHandling = 0;
    PropertyList properties;  // SUBSCRIBE properties: a subscription identifier, user properties

    // The options as the library takes them (MQTT_SUB_OPT_* bits), without the QoS.
    int optionBits() const;
    // The options of bits as optionBits() gives them, with qos and no properties.
    static SubscriptionOptions fromBits(int qos, int bits);
};
