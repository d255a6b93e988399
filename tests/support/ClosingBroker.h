#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

namespace testsupport {

// A broker that misbehaves as cluster nodes do: it accepts each connection
// and answers CONNECT with CONNACK 0, then closes the connection at the
// client's first SUBSCRIBE (as RabbitMQ does for a session whose queue is
// on a dead node). With bRefuseMqtt5 it closes at an MQTT 5 CONNECT instead,
// before any CONNACK (as RabbitMQ 3.10 does), and serves MQTT 3.1.1 as above.
// One connection at a time, on 127.0.0.1:port.
class ClosingBroker {
public:
    explicit ClosingBroker(int port, bool bRefuseMqtt5 = false);
    ~ClosingBroker();
    ClosingBroker(const ClosingBroker&) = delete;
    ClosingBroker& operator=(const ClosingBroker&) = delete;

    std::size_t connections() const { return m_nConnections.load(); }
    std::size_t mqtt5Refusals() const { return m_nMqtt5Refusals.load(); }

private:
    void serve();
    void serveOne(int fd);

    int m_fd = -1;
    bool m_bRefuseMqtt5;
    std::atomic<bool> m_bStop{false};
    std::atomic<std::size_t> m_nConnections{0};
    std::atomic<std::size_t> m_nMqtt5Refusals{0};
    std::thread m_thread;
};

}  // namespace testsupport
