#pragma once

#include <cstdint>

// Identifier the library assigned to the latest publish of the process.
extern int32_t s_nMid;

// Plain MQTT on 127.0.0.1:1883: 100 numbered messages on "test_topic", one a second.
void startPublish();
void runPublishTest();
