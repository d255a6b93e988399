#pragma once

#include <kelmosquitto/Answer.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class Responder;

namespace kelmosquitto::detail {

// The tie of Answers to their Responder: null once it is gone. No lock is
// held across an answer's publish, whose outcome may answer again; the
// responder's destructor waits out the answers under way instead.
struct ResponderLink {
    std::mutex mutex;
    std::condition_variable idle;
    Responder* pResponder = nullptr;  // guarded by mutex
    int nCalls = 0;                   // answers under way; guarded by mutex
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
