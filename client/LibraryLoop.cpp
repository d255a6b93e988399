#include <kelmosquitto/LibraryLoop.h>

#include "detail/Access.h"
#include "detail/LoopThread.h"
#include "detail/SocketIdentity.h"

#include <chrono>

using namespace kelmosquitto;

namespace {

constexpr std::chrono::milliseconds kPass{100};

}  // namespace

LibraryLoop::LibraryLoop(KelMosquitto& client)
    : m_client(client), m_pThread(std::make_unique<detail::LoopThread>())
{
}

LibraryLoop::~LibraryLoop()
{
    stop();
}

int LibraryLoop::start()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_client.m_mosq == nullptr || m_bRunning) {
            return MOSQ_ERR_INVAL;
        }
        m_bRunning = true;
        m_bStopPending = false;
    }
    if (m_thread.joinable()) {
        m_thread.join();  // a loop that ended by itself
    }
    // Other threads call in while the loop runs: they queue, it writes.
    mosquitto_threaded_set(m_client.m_mosq, true);
    std::promise<void> started;
    std::future<void> running = started.get_future();
    m_thread = std::thread([this, &started] { loopHere(&started); });
    // A stop that came before the thread is known could not wake it.
    running.wait();
    return MOSQ_ERR_SUCCESS;
}

int LibraryLoop::run()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_client.m_mosq == nullptr || m_bRunning) {
            return MOSQ_ERR_INVAL;
        }
        if (m_bStopPending) {
            m_bStopPending = false;
            return MOSQ_ERR_SUCCESS;
        }
        m_bRunning = true;
    }
    mosquitto_threaded_set(m_client.m_mosq, true);
    return loopHere(nullptr);
}

int LibraryLoop::loopHere(std::promise<void>* started)
{
    detail::Core& core = detail::Access::core(m_client);
    m_pThread->enter(m_client.m_mosq, core.m_nSocketIdentity);
    if (started != nullptr) {
        started->set_value();
    }
    // As the library's own thread waits: a keep-alive's length at most.
    const int rc = mosquitto_loop_forever(m_client.m_mosq, m_client.keepalive() * 1000, 1);
    m_pThread->leave();
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_bRunning = false;
    }
    m_ended.notify_all();
    return rc;
}

int LibraryLoop::stop()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bRunning && !m_thread.joinable()) {
            // A run() about to start on another thread returns at once.
            m_bStopPending = true;
            return MOSQ_ERR_INVAL;
        }
    }
    detail::Core& core = detail::Access::core(m_client);
    const int rc = core.m_bDisconnectRequested.load() ? MOSQ_ERR_SUCCESS : m_client.disconnect();
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_bRunning) {
        lock.unlock();
        pass();
        lock.lock();
        m_ended.wait_for(lock, kPass, [this] { return !m_bRunning; });
    }
    lock.unlock();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    return rc;
}

void LibraryLoop::pass()
{
    detail::Core& core = detail::Access::core(m_client);
    mosquitto* mosq = m_client.m_mosq;
    // A DISCONNECT behind a full socket is the disconnect's own bound's.
    if (m_client.m_bConnected.load()) {
        return;
    }
    // No session. The library's reconnect sets its state anew when its
    // connect fails, which drops the request: ask again. Then end what
    // holds the loop: a connection that never came up, a blocked connect,
    // the reconnect wait.
    mosquitto_disconnect_v5(mosq, 0, nullptr);
    detail::socketidentity::shutDownIfSame(mosq, core.m_nSocketIdentity.load());
    m_pThread->interrupt();
}
