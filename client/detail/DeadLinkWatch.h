#pragma once

#include <chrono>

namespace kelmosquitto::detail {

// Tells a connection dead when it has been silent for a set time while the
// client waits for an answer: nothing read since the later of the last
// read and the start of the wait. A broker that is frozen, or a link that
// drops every packet, shows so long before the keep-alive (1.5 times it)
// would tell; a slow broker that still answers now and then does not. An
// idle connection is probed (LinkProbe.h), and the probe counts as awaited.
class DeadLinkWatch {
public:
    using Clock = std::chrono::steady_clock;

    // silence 0 or less: never dead.
    DeadLinkWatch(std::chrono::milliseconds silence, Clock::time_point now)
        : m_silence(silence), m_lastRead(now)
    {
    }

    bool on() const { return m_silence.count() > 0; }
    void noteRead(Clock::time_point now) { m_lastRead = now; }
    // An idle connection is probed once it has been silent for half the
    // timeout, so that a dead one shows within twice it at most.
    bool probeDue(Clock::time_point now) const { return on() && now - m_lastRead >= m_silence / 2; }
    // bAwaiting: an acknowledgement is awaited now.
    bool dead(bool bAwaiting, Clock::time_point now)
    {
        if (!on() || !bAwaiting) {
            m_bAwaiting = false;
            return false;
        }
        if (!m_bAwaiting) {
            m_bAwaiting = true;
            m_awaitingSince = now;
        }
        const Clock::time_point quietSince = m_lastRead > m_awaitingSince ? m_lastRead : m_awaitingSince;
        return now - quietSince >= m_silence;
    }

private:
    std::chrono::milliseconds m_silence;
    Clock::time_point m_lastRead;
    Clock::time_point m_awaitingSince;
    bool m_bAwaiting = false;
};

}  // namespace kelmosquitto::detail
