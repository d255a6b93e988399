#pragma once

#include <kelmosquitto/SubscriptionOptions.h>

#include <cstdint>
#include <string>

// A copy of one record of KelMosquitto's subscription registry
// (KelMosquitto::findSubscription); owns all it holds.
struct RegistryEntry {
    int32_t mid = 0;  // identifier of the record's latest issue
    std::string topic;
    SubscriptionOptions options;
};
