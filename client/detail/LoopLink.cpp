/*
 * Ties one client to one loop: a constructor binds the wake and the stop flag to the client's
 * core, and the loop then reads the client's state and reports to its handlers through the calls
 * here. runStarts() and runEnds() tell the binding which thread is the loop's, so that
 * wakeFromOutside() on that thread skips the wake.
 */
#include "LoopLink.h"

#include "Access.h"
#include "Dispatch.h"
#include "WakeTarget.h"

#include <cerrno>
#include <cstdint>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kelmosquitto::detail {

LoopLink::LoopLink(KelMosquitto& client, std::atomic<bool>& stop)
    : m_client(client), m_core(Access::core(client))
{
    // Without a handle nothing is bound and no wake is made, so the destructor has nothing to
    // undo.
    if (client.m_mosq == nullptr) {
        return;
    }
    m_nWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_nWakeFd >= 0) {
        mosquitto_threaded_set(client.m_mosq, true);
        m_core.m_binding.bind(m_nWakeFd, stop);
        m_bBound = true;
    }
}

LoopLink::LoopLink(KelMosquitto& client, std::atomic<bool>& stop, WakeTarget& target)
    : m_client(client), m_core(Access::core(client)), m_pTarget(&target)
{
    if (client.m_mosq == nullptr) {
        return;
    }
    mosquitto_threaded_set(client.m_mosq, true);
    m_core.m_binding.bind(target, stop);
    m_bBound = true;
}

LoopLink::~LoopLink()
{
    // Unbinding comes before the close: a wake from another thread could otherwise write to a
    // closed descriptor, or to a new one with the same number.
    unbind();
    if (m_nWakeFd >= 0) {
        close(m_nWakeFd);
    }
}

void LoopLink::unbind()
{
    // m_bBound stays true after this; m_bUnbound is what makes the destructor's second call do
    // nothing.
    if (m_bBound && !m_bUnbound) {
        m_bUnbound = true;
        m_core.m_binding.unbind();
        mosquitto_threaded_set(m_client.m_mosq, false);
    }
}

void LoopLink::wake() const
{
    if (m_pTarget != nullptr) {
        m_pTarget->wake();
    } else {
        LoopBinding::wake(m_nWakeFd);
    }
}

bool LoopLink::waitForWake(int timeoutMs) const
{
    pollfd fd{m_nWakeFd, POLLIN, 0};
    const int count = poll(&fd, 1, timeoutMs);
    if (count < 0) {
        // A signal that cuts the wait short is no failure, so true can come before timeoutMs has
        // passed and without a wake.
        return errno == EINTR;
    }
    if (count > 0) {
        emptyWake();
    }
    return true;
}

void LoopLink::emptyWake() const
{
    uint64_t count = 0;
    // One read sets the eventfd's counter back to zero, however many wakes it holds: three writes
    // of 1 are read as a single 3. With no wake there, the non-blocking read fails at once and
    // changes nothing.
    if (::read(m_nWakeFd, &count, sizeof count) < 0) {
    }
}

void LoopLink::runStarts()
{
    m_core.m_binding.runsOn(std::this_thread::get_id());
}

void LoopLink::runEnds(int rc)
{
    m_core.noteLoopEnd(rc);
    // A default id equals no running thread's, so onLoopThread() is false until the next
    // runStarts().
    m_core.m_binding.runsOn(std::thread::id());
}

void LoopLink::cancelClose()
{
    m_core.m_closing.cancel();
}

int LoopLink::disconnectLeftMs() const
{
    return static_cast<int>(m_core.m_disconnectBound.left().count());
}

void LoopLink::giveUpDisconnect()
{
    m_core.m_disconnectBound.giveUp(true);
}

bool LoopLink::disconnectRequested() const
{
    return m_core.m_bDisconnectRequested.load();
}

int LoopLink::connackRc() const
{
    return m_core.m_nConnackRc.load();
}

int LoopLink::connackFlags() const
{
    return m_core.m_nConnackFlags.load();
}

void LoopLink::forgetConnack()
{
    m_core.m_nConnackRc.store(-1);
}

int LoopLink::lastDisconnectCode() const
{
    return m_core.m_nDisconnectCode.load();
}

bool LoopLink::certificateRefused() const
{
    return m_core.m_attempts.certificateRefused();
}

bool LoopLink::awaitingAnswers() const
{
    return m_core.m_operations.awaiting();
}

LinkProbe& LoopLink::probe()
{
    return m_core.m_probe;
}

bool LoopLink::persistentSession() const
{
    return m_core.m_bPersistentSession;
}

std::string LoopLink::handlerFailureText() const
{
    return m_core.m_handlerFailure.text();
}

void LoopLink::markAttemptEnd(int code)
{
    m_core.m_nAttemptEnd.store(code);
}

bool LoopLink::attemptEndUnreported()
{
    // Reads and clears the mark in one step, so a mark gives true to one caller only.
    return m_core.m_nAttemptEnd.exchange(Core::kNoAttemptEnd) != Core::kNoAttemptEnd;
}

void LoopLink::reportDisconnect(int code, bool bAttempt)
{
    m_client.m_bActive.exchange(false);
    if (bAttempt) {
        m_client.m_bConnected.exchange(false);
    }
    dispatch::guard(m_core, "onDisconnect", false,
                    [&] { m_client.onDisconnect(code, nullptr); });
}

void LoopLink::reportLog(int level, const std::string& line)
{
    dispatch::guard(m_core, "onLog", false, [&] { m_client.onLog(level, line.c_str()); });
}

std::recursive_mutex& LoopLink::attemptMutex()
{
    return m_core.m_attemptMutex;
}

int LoopLink::noteReconnect(int rc)
{
    // startAttempt() calls this with the attempt mutex still held, so the code is noted before
    // another thread's startAttempt() can begin.
    return m_core.noteReconnect(rc);
}

}  // namespace kelmosquitto::detail
