#include "LoopThread.h"

#include "SocketIdentity.h"
#include "ThreadInterrupt.h"

namespace kelmosquitto::detail {

namespace {

// The handle and socket of the loop on this thread, for the signal's handler.
struct LoopSocket {
    mosquitto* mosq = nullptr;
    const std::atomic<uint64_t>* identity = nullptr;
};
thread_local LoopSocket t_loopSocket;

// In the signal's handler on the loop's thread: a stop found no session, so
// a socket still there is one that never came up.
void replaceStalledSocket()
{
    if (t_loopSocket.mosq != nullptr) {
        socketidentity::replaceHereIfSame(t_loopSocket.mosq, t_loopSocket.identity->load());
    }
}

}  // namespace

void LoopThread::enter(mosquitto* mosq, const std::atomic<uint64_t>& identity)
{
    threadinterrupt::prepare();
    t_loopSocket = LoopSocket{mosq, &identity};
    threadinterrupt::setWorkHere(replaceStalledSocket);
    threadinterrupt::allowHere();
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_thread = pthread_self();
    m_bAlive = true;
}

void LoopThread::leave()
{
    // Under the lock: a signal sent now would meet a thread that may be gone.
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_bAlive = false;
    threadinterrupt::setWorkHere(nullptr);
    t_loopSocket = LoopSocket{};
}

void LoopThread::interrupt()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bAlive) {
        threadinterrupt::send(m_thread);
    }
}

}  // namespace kelmosquitto::detail
