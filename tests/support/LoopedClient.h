#pragma once

#include <kelmosquitto/DrainingLoop.h>
#include <kelmosquitto/KelMosquitto.h>
#include "LineLog.h"

#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace testsupport {

// The three network loops a program can run on a client.
enum class LoopKind { Library, Thread, Draining };
const char* loopName(LoopKind kind);
void PrintTo(LoopKind kind, std::ostream* os);

// A client and the loop of the given kind: the library's own thread
// (mosquitto_loop_start), MyKelMosquitto's loop thread, or a DrainingLoop on
// a thread of its own. The loop is stopped before the client goes.
class LoopedClient {
public:
    explicit LoopedClient(LoopKind kind, const std::string& clientId = "");
    ~LoopedClient();
    LoopedClient(const LoopedClient&) = delete;
    LoopedClient& operator=(const LoopedClient&) = delete;

    KelMosquitto& client() { return *m_pClient; }
    void start();  // after connect()
    void stop();
    // What DrainingLoop::run() returned, if it returns within timeout.
    std::optional<int> drainingResult(Clock::duration timeout);

private:
    LoopKind m_kind;
    std::unique_ptr<KelMosquitto> m_pClient;
    std::unique_ptr<DrainingLoop> m_pDraining;
    std::future<int> m_drained;
    bool m_bStarted = false;
};

}  // namespace testsupport
