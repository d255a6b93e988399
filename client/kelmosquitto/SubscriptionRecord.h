#pragma once

#include <mosquitto.h>

#include <cstdint>
#include <string>

// One entry of KelMosquitto's subscription registry, issued again on every
// connect with mosquitto_subscribe_v5.
struct SubscriptionRecord {
    int32_t mid = 0;                      // identifier of the latest re-issue
    std::string topic;                    // topic filter
    int32_t qos = 1;                      // requested QoS
    int32_t options = 0;                  // MQTT 5 subscription options
    mosquitto_property* props = nullptr;  // owned by the registry, which frees it
};
