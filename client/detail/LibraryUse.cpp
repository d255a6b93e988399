/*
 * Pairs a holder's successful mosquitto_lib_init with one mosquitto_lib_cleanup, both under one
 * mutex.
 */
#include "LibraryUse.h"

#include <mosquitto.h>

#include <mutex>

namespace kelmosquitto::detail {

namespace {

std::mutex& countLock()
{
    static std::mutex lock;
    return lock;
}

}  // namespace

void LibraryUse::acquire()
{
    if (m_bHeld) {
        return;
    }
    const std::lock_guard<std::mutex> lock(countLock());
    // A failed init leaves m_bHeld false: release() then skips the cleanup, and a later acquire()
    // tries again.
    m_bHeld = mosquitto_lib_init() == MOSQ_ERR_SUCCESS;
}

void LibraryUse::release()
{
    if (!m_bHeld) {
        return;
    }
    const std::lock_guard<std::mutex> lock(countLock());
    mosquitto_lib_cleanup();
    m_bHeld = false;
}

}  // namespace kelmosquitto::detail
