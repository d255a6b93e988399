#include "PeerBroker.h"

#include "LoopbackListen.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace testsupport {

namespace {

constexpr int kSmallBuffer = 4096;
// PUBLISHes of a flood written at once.
constexpr int kBurst = 64;

// A packet with its remaining length encoded after the first byte.
std::string packet(unsigned char type, const std::string& body)
{
    std::string out(1, static_cast<char>(type));
    std::size_t length = body.size();
    do {
        unsigned char byte = length % 128;
        length /= 128;
        out += static_cast<char>(length > 0 ? byte | 0x80 : byte);
    } while (length > 0);
    return out + body;
}

std::string twoBytes(unsigned int value)
{
    return std::string{static_cast<char>((value >> 8) & 0xff), static_cast<char>(value & 0xff)};
}

void resetAndClose(int fd)
{
    const linger now{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    close(fd);
}

}  // namespace

PeerBroker::PeerBroker(int port, Behaviour behaviour, int floodQos)
    : m_fd(listenOnLoopback(port)), m_behaviour(behaviour), m_nFloodQos(floodQos)
{
    if (behaviour != Behaviour::PubrecThenClose) {
        // Inherited by each connection: the client's writes fill it at once.
        setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &kSmallBuffer, sizeof kSmallBuffer);
    }
    m_thread = std::thread([this] { serve(); });
}

PeerBroker::~PeerBroker()
{
    m_bStop.store(true);
    m_thread.join();
    close(m_fd);
}

void PeerBroker::serve()
{
    while (!m_bStop.load()) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) {
            continue;
        }
        const int fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        ++m_nConnections;
        m_bReset.store(false);
        serveOne(fd);
        if (m_bReset.load() || m_bStop.load()) {
            resetAndClose(fd);
        } else {
            close(fd);
        }
    }
}

namespace {

// Reads up to the next whole packet within a few seconds, or until stop;
// false at an end, an error or the time limit.
class PacketReader {
public:
    PacketReader(int fd, const std::atomic<bool>& stop, const std::atomic<bool>& reset)
        : m_fd(fd), m_stop(stop), m_reset(reset)
    {
    }

    bool next(unsigned char& type, std::string& body)
    {
        for (;;) {
            if (take(type, body)) {
                return true;
            }
            if (m_stop.load() || m_reset.load()) {
                return false;
            }
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 50) < 0) {
                return false;
            }
            if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t count = read(m_fd, buffer, sizeof buffer);
            if (count <= 0) {
                return false;
            }
            m_buffer.append(buffer, static_cast<std::size_t>(count));
        }
    }

private:
    bool take(unsigned char& type, std::string& body)
    {
        std::size_t length = 0;
        std::size_t at = 1;
        for (int shift = 0;; shift += 7, ++at) {
            if (at >= m_buffer.size() || shift > 21) {
                return false;
            }
            const auto byte = static_cast<unsigned char>(m_buffer[at]);
            length |= static_cast<std::size_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) {
                break;
            }
        }
        if (m_buffer.size() < at + 1 + length) {
            return false;
        }
        type = static_cast<unsigned char>(m_buffer[0]);
        body = m_buffer.substr(at + 1, length);
        m_buffer.erase(0, at + 1 + length);
        return true;
    }

    int m_fd;
    const std::atomic<bool>& m_stop;
    const std::atomic<bool>& m_reset;
    std::string m_buffer;
};

bool writeAll(int fd, const std::string& data)
{
    return write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

}  // namespace

void PeerBroker::serveOne(int fd)
{
    PacketReader reader(fd, m_bStop, m_bReset);
    unsigned char type = 0;
    std::string body;
    if (!reader.next(type, body) || (type & 0xf0) != 0x10 || body.size() < 7) {
        return;
    }
    // The protocol level follows the protocol name "MQTT" (2 + 4 bytes).
    const bool bMqtt5 = static_cast<unsigned char>(body[6]) == 5;
    // MQTT 5's CONNACK carries an empty property list.
    if (!writeAll(fd, packet(0x20, bMqtt5 ? std::string("\0\0\0", 3) : std::string("\0\0", 2)))) {
        return;
    }
    switch (m_behaviour) {
    case Behaviour::NeverReads:
        hold(fd);
        return;
    case Behaviour::Floods:
        flood(fd, bMqtt5);
        return;
    case Behaviour::PubrecThenClose:
        break;
    }
    while (reader.next(type, body)) {
        const unsigned int command = type & 0xf0;
        if (command == 0x30) {
            ++m_nPublishes;
            const int qos = (type >> 1) & 3;
            const std::size_t topicLength =
                body.size() < 2 ? 0
                                : (static_cast<unsigned char>(body[0]) << 8) |
                                      static_cast<unsigned char>(body[1]);
            if (qos == 2 && body.size() >= topicLength + 4) {
                const std::string mid = body.substr(2 + topicLength, 2);
                writeAll(fd, packet(0x50, mid));
                return;
            }
        } else if (command == 0x60 && body.size() >= 2) {
            ++m_nPubrels;
            const std::string mid = body.substr(0, 2);
            writeAll(fd, packet(0x70, bMqtt5 ? mid + std::string(1, '\x92') : mid));
        } else if (command == 0xc0) {
            writeAll(fd, packet(0xd0, ""));
        } else if (command == 0xe0) {
            return;
        }
    }
}

void PeerBroker::flood(int fd, bool bMqtt5)
{
    const std::string topic = "flood";
    const std::string payload(16, 'f');
    std::string burst;
    unsigned int mid = 0;
    while (!m_bStop.load() && !m_bReset.load()) {
        // At most some 60,000 messages a second: enough to show growth,
        // and the suite's other cases keep their share of the machine.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        burst.clear();
        for (int n = 0; n < kBurst; ++n) {
            mid = mid % 65535 + 1;
            std::string body = twoBytes(static_cast<unsigned int>(topic.size())) + topic +
                               twoBytes(mid) + (bMqtt5 ? std::string(1, '\0') : "") + payload;
            burst += packet(static_cast<unsigned char>(0x30 | (m_nFloodQos << 1)), body);
        }
        std::size_t at = 0;
        while (at < burst.size() && !m_bStop.load() && !m_bReset.load()) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 50) < 0 || (p.revents & (POLLERR | POLLHUP)) != 0) {
                return;
            }
            if ((p.revents & POLLOUT) == 0) {
                continue;
            }
            const ssize_t count = send(fd, burst.data() + at, burst.size() - at,
                                       MSG_DONTWAIT | MSG_NOSIGNAL);
            if (count < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                    continue;
                }
                return;
            }
            at += static_cast<std::size_t>(count);
        }
        m_nSent += kBurst;
    }
}

void PeerBroker::hold(int fd)
{
    // A client's close may never reach a peer that reads nothing (it waits
    // behind the unread data): a new connection ends the old one, with a
    // reset, as a broker does when the session connects again.
    while (!m_bStop.load() && !m_bReset.load()) {
        pollfd p[2] = {{fd, POLLRDHUP, 0}, {m_fd, POLLIN, 0}};
        if (poll(p, 2, 50) < 0 || (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            return;
        }
        if ((p[1].revents & POLLIN) != 0) {
            m_bReset.store(true);
        }
    }
}

}  // namespace testsupport
