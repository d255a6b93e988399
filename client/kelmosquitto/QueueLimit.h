#pragma once

#include <cstddef>

// What a client may hold for sending: publishes made through the wrapper
// from the call until they are written (QoS 0) or acknowledged (QoS 1 and
// 2), whether queued while disconnected or waiting for a broker that does
// not read. Bytes count topic and payload.
struct QueueLimit {
    // Message identifiers are 16 bits: no more than 65535 may be held.
    static constexpr std::size_t kMostMessages = 65535;

    std::size_t messages = 10000;
    std::size_t bytes = 16 * 1024 * 1024;
};
