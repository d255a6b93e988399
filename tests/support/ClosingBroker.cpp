/*
 * Plays a minimal MQTT broker on one background thread, which accepts a client, handles its
 * packets and closes it before taking the next. The stop flag and counters are atomic because the
 * caller's thread uses them too. The destructor joins the thread before it closes the listening
 * socket, so the loop never polls a closed descriptor.
 */
#include "ClosingBroker.h"

#include "LoopbackListen.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace testsupport {

namespace {

// Reads exactly size bytes within a few seconds; false at an end or error.
bool readExactly(int fd, void* buffer, std::size_t size)
{
    auto* at = static_cast<unsigned char*>(buffer);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (size > 0) {
        pollfd p{fd, POLLIN, 0};
        // Each poll lasts at most 100 ms, so the deadline is noticed even when no byte arrives.
        if (std::chrono::steady_clock::now() > deadline || poll(&p, 1, 100) < 0) {
            return false;
        }
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        const ssize_t count = read(fd, at, size);
        if (count <= 0) {
            return false;
        }
        at += count;
        size -= static_cast<std::size_t>(count);
    }
    return true;
}

// One MQTT packet: its first byte and its body.
bool readPacket(int fd, unsigned char& type, std::string& body)
{
    if (!readExactly(fd, &type, 1)) {
        return false;
    }
    std::size_t length = 0;
    // The length has up to four bytes of seven bits, lowest first; a set top bit announces
    // another. 0xC1 0x02 gives 65 + (2 << 7) = 321.
    for (int shift = 0; shift < 28; shift += 7) {
        unsigned char byte = 0;
        if (!readExactly(fd, &byte, 1)) {
            return false;
        }
        length |= static_cast<std::size_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) {
            break;
        }
    }
    body.assign(length, '\0');
    return length == 0 || readExactly(fd, &body[0], length);
}

}  // namespace

// m_thread is declared last, so the socket, flag and counters are ready before serve() runs.
ClosingBroker::ClosingBroker(int port, bool bRefuseMqtt5)
    : m_fd(listenOnLoopback(port)), m_bRefuseMqtt5(bRefuseMqtt5), m_thread([this] { serve(); })
{
}

ClosingBroker::~ClosingBroker()
{
    m_bStop.store(true);
    m_thread.join();
    close(m_fd);
}

void ClosingBroker::serve()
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
        serveOne(fd);
        close(fd);
    }
}

void ClosingBroker::serveOne(int fd)
{
    unsigned char type = 0;
    std::string body;
    if (!readPacket(fd, type, body) || (type & 0xf0) != 0x10 || body.size() < 7) {
        return;
    }
    // The protocol level follows the protocol name "MQTT" (2 + 4 bytes).
    const bool bMqtt5 = static_cast<unsigned char>(body[6]) == 5;
    if (bMqtt5 && m_bRefuseMqtt5) {
        ++m_nMqtt5Refusals;
        return;
    }
    // MQTT 5's CONNACK carries an empty property list.
    const std::string connack = bMqtt5 ? std::string("\x20\x03\x00\x00\x00", 5)
                                       : std::string("\x20\x02\x00\x00", 4);
    if (write(fd, connack.data(), connack.size()) != static_cast<ssize_t>(connack.size())) {
        return;
    }
    // Other packets, pings included, get no answer. Five seconds of silence make readPacket fail,
    // which ends the connection too.
    while (!m_bStop.load() && readPacket(fd, type, body)) {
        if ((type & 0xf0) == 0x80) {
            return;
        }
    }
}

}  // namespace testsupport
