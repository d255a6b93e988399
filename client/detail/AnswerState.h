#pragma once

#include <kelmosquitto/Answer.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class Responder;

namespace kelmosquitto::detail {

// The tie of Answers to their Responder: null once it is gone. The lock is
// held across an answer's publish, so the responder never goes during one.
struct ResponderLink {
    std::mutex mutex;
    Responder* pResponder = nullptr;  // guarded by mutex
};

}  // namespace kelmosquitto::detail

// What an answer needs of its request.
struct Answer::State {
    std::weak_ptr<kelmosquitto::detail::ResponderLink> link;
    std::string replyTopic;
    std::string correlation;
    bool bEnvelope = false;  // answered in the envelope, not with MQTT 5 properties
    std::optional<std::chrono::steady_clock::time_point> expiresAt;
    std::atomic<bool> bAnswered{false};

    ~State();
};
