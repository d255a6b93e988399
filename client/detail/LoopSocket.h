#pragma once

#include <mosquitto.h>
#include <openssl/ssl.h>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace kelmosquitto::detail {

// What the wrapper's loops ask of the handle's socket and TLS object.
inline SSL* sslOf(mosquitto* mosq)
{
    return static_cast<SSL*>(mosquitto_ssl_get(mosq));
}

inline bool socketOpen(mosquitto* mosq)
{
    return mosquitto_socket(mosq) >= 0;
}

// Bytes the kernel holds for a read of the socket.
inline bool socketHasData(int sock)
{
    int count = 0;
    return ioctl(sock, FIONREAD, &count) == 0 && count > 0;
}

// The socket takes a write now.
inline bool writable(int sock)
{
    pollfd fd{sock, POLLOUT, 0};
    return poll(&fd, 1, 0) > 0 && (fd.revents & POLLOUT) != 0;
}

// The peer's receive window is shut while data waits for it: it has read
// none of the latest. A receiver keeps a few bytes of window open (24 on
// loopback, measured), so less than a segment counts as shut.
inline bool peerWindowShut(int sock)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    return getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
           length >= offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd &&
           info.tcpi_snd_wnd < info.tcpi_snd_mss && info.tcpi_notsent_bytes > 0;
}

}  // namespace kelmosquitto::detail
