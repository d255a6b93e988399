#pragma once

#include "AttemptRound.h"
#include "Failover.h"
#include "GroupTimers.h"
#include "WakeTarget.h"

#include <kelmosquitto/LoopGroup.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace kelmosquitto::detail {

class GroupThread;
class LoopLink;

// One client of a LoopGroup: what DrainingLoop's run() does for it, as
// steps that its group thread takes when the client's socket is ready, its
// wake comes or its timer is due. All but wake() and cancelClose() run on
// that thread.
class GroupMember : public WakeTarget, public std::enable_shared_from_this<GroupMember> {
public:
    using Clock = std::chrono::steady_clock;

    GroupMember(KelMosquitto& client, const LoopGroup::ClientSettings& settings,
                GroupThread& thread, uint64_t id);
    ~GroupMember();
    GroupMember(const GroupMember&) = delete;
    GroupMember& operator=(const GroupMember&) = delete;

    // Binds the client (its handle into threaded mode); false when it has none.
    bool bind();
    uint64_t id() const { return m_nId; }
    KelMosquitto& client() { return m_client; }
    GroupThread& thread() { return m_thread; }

    // Any thread.
    void wake() override;
    void cancelClose();

    // The group thread: the first step, a step for socket events (or none,
    // after a wake), for reads left over from the last pass, for the timer;
    // and the end of the service by remove() or stop().
    void begin();
    void service(uint32_t events, bool bContinuation);
    void timerDue();
    void leave();
    bool gone() const { return m_state == State::Gone; }

    // Kept by the thread for this member.
    std::atomic<bool> m_bWakeQueued{false};
    TimerSlot m_timer;

private:
    enum class State { New, Waiting, Serving, Gone };

    void scheduleAttempt(bool bDelay);
    void attemptNow();
    void enterServing();
    void pass(uint32_t events, bool bContinuation);
    void connectionEnded(int rc);
    void finish(int rc);
    void watchSocket();
    void unwatchSocket();
    void scheduleServing();
    std::chrono::milliseconds miscInterval() const;

    KelMosquitto& m_client;
    mosquitto* m_mosq;
    GroupThread& m_thread;
    const uint64_t m_nId;
    Failover m_failover;
    AttemptRound m_round{m_failover};
    std::chrono::milliseconds m_connectTimeout;
    std::atomic<bool> m_bStop{false};  // the binding's: a handler threw
    bool m_bLeaving = false;           // remove() or stop()
    std::unique_ptr<LoopLink> m_pLink;

    State m_state = State::New;
    Clock::time_point m_due;       // Waiting: the next attempt
    Clock::time_point m_deadline;  // Serving, before CONNACK: the attempt's end
    Clock::time_point m_miscDue;   // Serving, up: the keep-alive work
    bool m_bUp = false;
    Clock::time_point m_upAt;
    bool m_bAnswered = false;
    bool m_bEverUp = false;
    int m_nSock = -1;         // watched
    uint32_t m_nInterest = 0;  // its epoll events
};

}  // namespace kelmosquitto::detail
