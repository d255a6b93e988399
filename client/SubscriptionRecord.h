#pragma once

#include <mosquitto.h>

#include <cstdint>
#include <string>

// One entry of the subscription registry, re-issued on every connect.
struct SubscriptionRecord {
    int32_t mid = 0;                      // identifier of the latest re-issue
    std::string topic;
    int32_t qos = 1;
    int32_t options = 0;
    mosquitto_property* props = nullptr;  // owned; freed only by clearSubscriptions
};
