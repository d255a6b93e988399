#pragma once

#include <kelmosquitto/PropertyList.h>

#include <string>

// A request as a Responder's handler receives it (Responder.h); owns its copies.
struct IncomingRequest {
    std::string topic;
    std::string payload;      // without the envelope, under MQTT 3.1.1
    PropertyList properties;  // MQTT 5: the request's, as received
};
