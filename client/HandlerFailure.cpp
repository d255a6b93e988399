#include <kelmosquitto/HandlerFailure.h>

#include <kelmosquitto/DrainingLoop.h>
#include <kelmosquitto/KelMosquitto.h>

#include <mqtt_protocol.h>

namespace {

std::string describe(std::exception_ptr failure, const char* handler)
{
    std::string text = std::string(handler) + " threw: ";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& exception) {
        text += exception.what();
    } catch (...) {
        text += "an exception that is no std::exception";
    }
    return text;
}

}  // namespace

bool HandlerFailure::record(std::exception_ptr failure, const char* handler)
{
    std::string text = describe(failure, handler);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_strText = std::move(text);
    if (m_pFailure) {
        return false;
    }
    m_pFailure = std::move(failure);
    return true;
}

std::exception_ptr HandlerFailure::take()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::exception_ptr failure;
    std::swap(failure, m_pFailure);
    return failure;
}

bool HandlerFailure::pending() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<bool>(m_pFailure);
}

std::string HandlerFailure::text() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strText;
}

void HandlerFailure::deferReport()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bUnreported = true;
}

bool HandlerFailure::takeUnreported()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool unreported = m_bUnreported;
    m_bUnreported = false;
    return unreported;
}

void KelMosquitto::keepHandlerException(const char* handler, bool bInsideLog) noexcept
{
    try {
        m_handlerFailure.record(std::current_exception(), handler);
        {
            // A DrainingLoop returns from run() and rethrows it there.
            std::lock_guard<std::mutex> lock(m_wakeMutex);
            if (m_pBoundLoop != nullptr) {
                m_pBoundLoop->stop();
                return;
            }
        }
        if (bInsideLog) {
            // The library holds its log lock: both the report and the
            // disconnect would wait for it. The next event does them.
            m_handlerFailure.deferReport();
            return;
        }
        endLoopAfterFailure();
    } catch (...) {
        // Out of memory for the text: the loop goes on, as nothing can be said.
    }
}

void KelMosquitto::endLoopAfterFailure() noexcept
{
    try {
        const std::string line = m_handlerFailure.text() + "; the network loop ends";
        onLog(MOSQ_LOG_ERR, line.c_str());
    } catch (...) {
        // onLog itself threw: the disconnect still ends the loop.
    }
    // The library's loops end once the DISCONNECT is out, or at once without
    // a connection, instead of reconnecting.
    mosquitto_disconnect_v5(m_mosq, MQTT_RC_UNSPECIFIED, nullptr);
}

std::exception_ptr KelMosquitto::takeHandlerException()
{
    return m_handlerFailure.take();
}

bool KelMosquitto::handlerFailed() const
{
    return m_handlerFailure.pending();
}
