/*
 * Carries wakes and stops from other threads to the loop bound at the time, through a descriptor
 * or a WakeTarget. bind(), unbind(), stop() and wakeFromOutside() share m_mutex, so once unbind()
 * has returned, none of them still uses the old loop's descriptor, target or stop flag.
 */
#include "LoopBinding.h"

#include "OrderlyClose.h"
#include "WakeTarget.h"

#include <cstdint>

#include <unistd.h>

namespace kelmosquitto::detail {

void LoopBinding::bind(int wakeFd, std::atomic<bool>& stop)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nWakeFd = wakeFd;
    m_pTarget = nullptr;
    m_pStop = &stop;
    m_bBound.store(true, std::memory_order_release);
}

void LoopBinding::bind(WakeTarget& target, std::atomic<bool>& stop)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nWakeFd = -1;
    m_pTarget = &target;
    m_pStop = &stop;
    m_bBound.store(true, std::memory_order_release);
}

void LoopBinding::unbind()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bBound.store(false);
    m_nWakeFd = -1;
    m_pTarget = nullptr;
    m_pStop = nullptr;
}

void LoopBinding::wakeFromOutside()
{
    if (!m_bBound.load(std::memory_order_acquire) || onLoopThread()) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // An unbind() may have come since the check above: the target is then null and the descriptor
    // -1, and the wake does nothing.
    wakeLocked();
}

bool LoopBinding::stop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pStop == nullptr) {
        return false;
    }
    // Set before the wake, so that a loop woken by it finds the flag already true.
    m_pStop->store(true);
    m_closing.cancel();
    wakeLocked();
    return true;
}

void LoopBinding::wakeLocked()
{
    if (m_pTarget != nullptr) {
        m_pTarget->wake();
    } else {
        wake(m_nWakeFd);
    }
}

void LoopBinding::wake(int wakeFd)
{
    if (wakeFd >= 0) {
        const uint64_t one = 1;
        // A full counter already wakes the loop: the result does not matter.
        if (::write(wakeFd, &one, sizeof one) < 0) {
        }
    }
}

}  // namespace kelmosquitto::detail
