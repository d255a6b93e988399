#pragma once

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace kelmosquitto::detail {

struct Core;

// The bound of a disconnect(): its DISCONNECT written and the broker's close
// read within KelMosquitto::kCloseTimeout of the call. A broker that reads
// nothing leaves the DISCONNECT behind a full socket, where the library would
// keep it until the keep-alive ends the connection; past the bound a loop of
// the wrapper's shuts the connection down without it (giveUp), and the
// disconnect ends with MOSQ_ERR_TIMEOUT and a line that says why. Any thread.
class DisconnectBound {
public:
    // A disconnect() while a connection is up; one that comes while a bound
    // runs keeps it.
    void start();
    // connect(), reconnect(): no disconnect runs.
    void clear();
    // A bound runs and has passed.
    bool passed() const;
    // What is left of it, for the broker's close; kCloseTimeout when none runs.
    std::chrono::milliseconds left() const;
    // Once the bound has passed: shuts the connection's socket down, so that
    // the loop's next read or write ends it, with MOSQ_ERR_TIMEOUT for the
    // disconnect callback, and says so through onLog. Once per bound; true
    // when it did.
    bool giveUp(Core& core, mosquitto* mosq);

private:
    using Clock = std::chrono::steady_clock;
    static constexpr int64_t kNone = 0;
    std::atomic<int64_t> m_nDeadline{kNone};  // steady clock ticks; kNone: none runs
    std::atomic<bool> m_bGivenUp{false};
};

}  // namespace kelmosquitto::detail
