#pragma once

#include <mosquitto.h>
#include <openssl/ssl.h>

#include <sys/ioctl.h>

namespace kelmosquitto::detail {

// What a DrainingLoop asks of the handle's socket and TLS object.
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

}  // namespace kelmosquitto::detail
