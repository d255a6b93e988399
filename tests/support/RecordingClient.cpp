/*
 * Turns the client's callbacks into text lines in events, which tests can inspect. The callbacks
 * may run on the library's network thread, which startLibraryLoop starts and stopLibraryLoop ends.
 * m_bLoopStarted ties the two together, so that a stop without a successful start does nothing.
 */
#include "RecordingClient.h"

#include <string>

namespace testsupport {

RecordingClient::~RecordingClient()
{
    // The thread must be gone before events and this class's overrides are, as it may still be
    // calling them.
    stopLibraryLoop();
}

void RecordingClient::stopLibraryLoop()
{
    // The flag makes a second stop harmless, as when a derived destructor has already stopped the
    // loop.
    if (m_bLoopStarted) {
        // The disconnect has to come first: without force, mosquitto_loop_stop waits for the
        // thread to finish by itself.
        mosquitto_disconnect_v5(m_mosq, 0, nullptr);
        // A requested disconnect ends the library thread; cancelling it
        // could leave a library mutex locked.
        mosquitto_loop_stop(m_mosq, false);
        m_bLoopStarted = false;
    }
}

void RecordingClient::onConnect(int rc, int, const mosquitto_property*)
{
    events.add("connect rc=" + std::to_string(rc));
}

void RecordingClient::onDisconnect(int rc, const mosquitto_property* props)
{
    events.add("disconnect rc=" + std::to_string(rc) + " props=" + (props ? "set" : "null"));
}

void RecordingClient::onMessage(const mosquitto_message* message, const mosquitto_property*)
{
    // The payload is raw bytes with a length and no promised terminator, so the string is built
    // from both.
    events.add("message topic=" + std::string(message->topic) + " payload=" +
               std::string(static_cast<const char*>(message->payload),
                           static_cast<std::size_t>(message->payloadlen)));
}

void RecordingClient::onSubscribe(int mid, int qos_count, const int* granted_qos,
                                  const mosquitto_property*)
{
    // Just the first granted QoS is logged, whatever qos_count says.
    events.add("subscribe mid=" + std::to_string(mid) +
               " granted=" + (qos_count > 0 ? std::to_string(granted_qos[0]) : "none"));
}

void RecordingClient::onLog(int, const char* str)
{
    events.add("log " + std::string(str));
}

std::vector<std::pair<int, std::string>> RecordingClient::records() const
{
    // The copy is made under the lock, so the caller can read it without holding m_mutex.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::vector<std::pair<int, std::string>> result;
    for (const SubscriptionRecord& record : m_subscriptions) {
        result.emplace_back(record.mid, record.topic);
    }
    return result;
}

void RecordingClient::startLibraryLoop()
{
    m_bLoopStarted = mosquitto_loop_start(m_mosq) == MOSQ_ERR_SUCCESS;
}

}  // namespace testsupport
