#pragma once

namespace kelmosquitto::detail {

// What a loop that shares one wake among many clients gives each client's
// binding in place of a descriptor: wake() makes the loop serve that client
// soon. Any thread; it must not block.
class WakeTarget {
public:
    virtual void wake() = 0;

protected:
    ~WakeTarget() = default;
};

}  // namespace kelmosquitto::detail
