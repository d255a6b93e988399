#include "LoopOnThread.h"

namespace testsupport {

LoopOnThread::~LoopOnThread()
{
    m_loop.stop();
    if (m_result.valid()) {
        m_result.wait();
    }
}

void LoopOnThread::start()
{
    m_result = std::async(std::launch::async, [this] { return m_loop.run(); });
}

std::optional<int> LoopOnThread::result(std::chrono::steady_clock::duration timeout)
{
    if (!m_nResult && m_result.valid() &&
        m_result.wait_for(timeout) == std::future_status::ready) {
        m_nResult = m_result.get();
    }
    return m_nResult;
}

}  // namespace testsupport
