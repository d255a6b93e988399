/*
 * Limits how long a disconnect may take. start() stores one deadline, which left() turns into a
 * waiting time and giveUp() checks before it shuts the socket down. That call comes from a loop on
 * its own thread or from the watcher thread, which sleeps on the condition variable between
 * bounds. The deadline and the given-up flag are atomics; the mutex guards the thread and its quit
 * flag.
 */
#include "DisconnectBound.h"

#include "Core.h"
#include "SocketIdentity.h"

#include <kelmosquitto/KelMosquitto.h>

#include <sys/socket.h>

#include <algorithm>

namespace kelmosquitto::detail {

DisconnectBound::~DisconnectBound()
{
    // A std::thread destroyed while still joinable would terminate the program.
    stopWatching();
}

void DisconnectBound::start(bool bWatch)
{
    int64_t deadline = (Clock::now() + KelMosquitto::kCloseTimeout).time_since_epoch().count();
    // A deadline equal to kNone would read as no bound, so it moves one tick on.
    if (deadline == kNone) {
        ++deadline;
    }
    // A disconnect() repeated (a stop's watchdog) keeps the first one's bound.
    int64_t none = kNone;
    if (!m_nDeadline.compare_exchange_strong(none, deadline)) {
        return;
    }
    m_bGivenUp.store(false);
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (bWatch && !m_watcher.joinable() && !m_bQuit) {
        m_watcher = std::thread([this] { watch(); });
    }
    m_changed.notify_all();
}

void DisconnectBound::clear()
{
    m_nDeadline.store(kNone);
    m_changed.notify_all();
}

void DisconnectBound::stopWatching()
{
    std::thread watcher;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_bQuit = true;
        // Taken out under the lock but joined without it: watch() needs the mutex to see m_bQuit
        // and return.
        watcher.swap(m_watcher);
    }
    m_changed.notify_all();
    if (watcher.joinable()) {
        watcher.join();
    }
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
    // Rounded up, so 0.4 ms left gives 1 ms, not 0; a passed deadline gives 0.
    return std::clamp(std::chrono::ceil<std::chrono::milliseconds>(rest),
                      std::chrono::milliseconds(0), KelMosquitto::kCloseTimeout);
}

bool DisconnectBound::giveUp(bool bOnLoopThread)
{
    if (!passed() || m_bGivenUp.exchange(true)) {
        return false;
    }
    // Set first: the loop may see the end before this call returns.
    m_core.m_nAttemptEnd.store(MOSQ_ERR_TIMEOUT);
    mosquitto* mosq = m_core.m_client.m_mosq;
    const int sock = mosquitto_socket(mosq);
    const bool bDone =
        bOnLoopThread ? sock >= 0 && shutdown(sock, SHUT_RDWR) == 0
                      : socketidentity::shutDownIfSame(mosq, m_core.m_nSocketIdentity.load());
    // Nothing was shut down, so disconnectCode() must pass on the library's own code.
    if (!bDone) {
        m_core.m_nAttemptEnd.store(Core::kNoAttemptEnd);
    }
    return bDone;
}

void DisconnectBound::watch()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_bQuit) {
        const int64_t deadline = m_nDeadline.load();
        // Without the given-up check a passed deadline would keep this loop spinning until
        // clear().
        if (deadline == kNone || m_bGivenUp.load()) {
            m_changed.wait(lock);
            continue;
        }
        const Clock::time_point at{Clock::duration(deadline)};
        if (Clock::now() < at) {
            m_changed.wait_until(lock, at);
            continue;
        }
        lock.unlock();
        giveUp(false);
        m_bGivenUp.store(true);
        lock.lock();
    }
}

}  // namespace kelmosquitto::detail
