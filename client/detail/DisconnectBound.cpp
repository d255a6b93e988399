#include "DisconnectBound.h"

#include "Core.h"
#include "Dispatch.h"
#include "SocketIdentity.h"

#include <kelmosquitto/KelMosquitto.h>

#include <algorithm>

namespace kelmosquitto::detail {

void DisconnectBound::start()
{
    int64_t deadline = (Clock::now() + KelMosquitto::kCloseTimeout).time_since_epoch().count();
    if (deadline == kNone) {
        ++deadline;
    }
    // A disconnect() repeated (a stop's watchdog) keeps the first one's bound.
    int64_t none = kNone;
    if (m_nDeadline.compare_exchange_strong(none, deadline)) {
        m_bGivenUp.store(false);
    }
}

void DisconnectBound::clear()
{
    m_nDeadline.store(kNone);
}

bool DisconnectBound::passed() const
{
    const int64_t deadline = m_nDeadline.load();
    return deadline != kNone && Clock::now().time_since_epoch().count() >= deadline;
}

std::chrono::milliseconds DisconnectBound::left() const
{
    const int64_t deadline = m_nDeadline.load();
    if (deadline == kNone) {
        return KelMosquitto::kCloseTimeout;
    }
    const auto rest = Clock::duration(deadline - Clock::now().time_since_epoch().count());
    return std::clamp(std::chrono::ceil<std::chrono::milliseconds>(rest),
                      std::chrono::milliseconds(0), KelMosquitto::kCloseTimeout);
}

bool DisconnectBound::giveUp(Core& core, mosquitto* mosq)
{
    if (!passed() || m_bGivenUp.exchange(true)) {
        return false;
    }
    // Set first: the loop may see the end before this call returns.
    core.m_nAttemptEnd.store(MOSQ_ERR_TIMEOUT);
    if (!socketidentity::shutDownIfSame(mosq, core.m_nSocketIdentity.load())) {
        core.m_nAttemptEnd.store(Core::kNoAttemptEnd);
        return false;
    }
    dispatch::guard(core, "onLog", false, [&] {
        core.m_client.onLog(MOSQ_LOG_WARNING,
                            "disconnect: the DISCONNECT could not be written within 0.75 s, as "
                            "the broker reads nothing; the connection was closed without it (the "
                            "broker may publish the will)");
    });
    return true;
}

}  // namespace kelmosquitto::detail
