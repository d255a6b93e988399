#pragma once

#include <kelmosquitto/BrokerList.h>
#include <kelmosquitto/DrainingLoop.h>

#include <chrono>
#include <future>
#include <memory>
#include <utility>

namespace testsupport {

// A client of type Client (a Requester, a Responder) with a DrainingLoop on
// a thread of its own over a list of brokers; the loop is stopped before
// the client goes, and stop() lets a test end it early, as a killed
// program's would (no DISCONNECT).
template <typename Client>
class ServiceLoop {
public:
    template <typename... Args>
    explicit ServiceLoop(Args&&... args) : m_client(std::forward<Args>(args)...)
    {
        m_client.create("");
    }
    ~ServiceLoop() { stop(); }
    ServiceLoop(const ServiceLoop&) = delete;
    ServiceLoop& operator=(const ServiceLoop&) = delete;

    Client& client() { return m_client; }
    DrainingLoop& loop() { return *m_pLoop; }

    // keepalive > 0: the list's attempts use it (setKeepAlive); deadLink
    // > 0: the loop's dead-link timeout.
    void start(const BrokerList& brokers, bool bFallback = false, int keepalive = 0,
               std::chrono::milliseconds deadLink = std::chrono::milliseconds(0))
    {
        if (keepalive > 0) {
            m_client.setKeepAlive(keepalive);
        }
        m_pLoop = std::make_unique<DrainingLoop>(m_client);
        m_pLoop->setBrokers(brokers);
        m_pLoop->setProtocolFallback(bFallback);
        m_pLoop->setDeadLinkTimeout(deadLink);
        m_result = std::async(std::launch::async, [this] { return m_pLoop->run(); });
    }
    void stop()
    {
        if (m_pLoop) {
            m_pLoop->stop();
            m_result.wait();
            m_pLoop.reset();
        }
    }

private:
    Client m_client;
    std::unique_ptr<DrainingLoop> m_pLoop;
    std::future<int> m_result;
};

}  // namespace testsupport
