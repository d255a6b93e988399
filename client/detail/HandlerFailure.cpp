/*
 * Turns a thrown exception into a line of text and keeps the first one until take() hands it over.
 * The text follows the latest record, so text() may describe a later failure than the one take()
 * returns.
 */
#include "HandlerFailure.h"

#include <utility>

namespace kelmosquitto::detail {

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
    // Built before the lock is taken, so that what() of a program's exception does not run under
    // m_mutex.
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
    // The swap leaves null behind, so the next record() keeps its exception again.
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

}  // namespace kelmosquitto::detail
