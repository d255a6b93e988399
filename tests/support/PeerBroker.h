#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

namespace testsupport {

// A broker of the test's own on 127.0.0.1:port that misbehaves in one way,
// one connection at a time, and counts what it gets. Each connection's
// CONNECT is answered with CONNACK 0 (MQTT 3.1.1 or 5, as the client asks);
// what follows depends on the behaviour:
// - NeverReads: reads nothing more, with a small receive buffer, so that
//   the client's socket fills at once, until the next connection comes;
// - Floods: sends PUBLISHes of floodQos, some 60,000 a second while the
//   client takes them, and reads nothing more, so that the client's
//   acknowledgements stay unsent;
// - PubrecThenClose: answers a QoS 2 PUBLISH with PUBREC and closes, as a
//   broker that dies; a later connection's PUBREL gets PUBCOMP 146 (packet
//   identifier not found, under MQTT 5), as from a broker that lost the
//   session. PINGREQ is answered.
class PeerBroker {
public:
    enum class Behaviour { NeverReads, Floods, PubrecThenClose };

    PeerBroker(int port, Behaviour behaviour, int floodQos = 1);
    ~PeerBroker();
    PeerBroker(const PeerBroker&) = delete;
    PeerBroker& operator=(const PeerBroker&) = delete;

    std::size_t connections() const { return m_nConnections.load(); }
    std::size_t publishes() const { return m_nPublishes.load(); }  // PUBLISHes received
    std::size_t pubrels() const { return m_nPubrels.load(); }
    std::size_t sent() const { return m_nSent.load(); }  // PUBLISHes of a flood
    // Ends the connection at hand with a reset, as a broker that is killed.
    void reset() { m_bReset.store(true); }

private:
    void serve();
    void serveOne(int fd);
    void flood(int fd, bool bMqtt5);
    // Sleeps while the connection lives and no reset() or stop comes.
    void hold(int fd);

    int m_fd = -1;
    Behaviour m_behaviour;
    int m_nFloodQos;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bReset{false};
    std::atomic<std::size_t> m_nConnections{0};
    std::atomic<std::size_t> m_nPublishes{0};
    std::atomic<std::size_t> m_nPubrels{0};
    std::atomic<std::size_t> m_nSent{0};
    std::thread m_thread;
};

}  // namespace testsupport
