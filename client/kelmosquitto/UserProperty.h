#pragma once

#include <string>

// An MQTT 5 user property's name and value, copied byte for byte out of a
// library property list (see KelMosquitto::findUserProperty); owns its text.
struct UserProperty {
    std::string name;
    std::string value;
};
