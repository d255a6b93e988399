#pragma once

#include <kelmosquitto/DrainingLoop.h>

#include <chrono>
#include <future>
#include <optional>

namespace testsupport {

// A DrainingLoop for a client whose run() goes on a thread of its own at
// start(); stopped and joined on the way out, before the client goes.
class LoopOnThread {
public:
    explicit LoopOnThread(KelMosquitto& client) : m_loop(client) {}
    ~LoopOnThread();
    LoopOnThread(const LoopOnThread&) = delete;
    LoopOnThread& operator=(const LoopOnThread&) = delete;

    DrainingLoop& loop() { return m_loop; }
    void start();
    // run()'s result, if it returns within timeout.
    std::optional<int> result(std::chrono::steady_clock::duration timeout);

private:
    DrainingLoop m_loop;
    std::future<int> m_result;
    std::optional<int> m_nResult;
};

}  // namespace testsupport
