#pragma once

#include <kelmosquitto/KelMosquitto.h>

#include <atomic>
#include <chrono>
#include <mutex>

namespace kelmosquitto::detail {

// Ends a TCP connection only once the peer has read everything sent on it.
//
// libmosquitto closes its socket as soon as DISCONNECT is written, while a
// broker that has just sent a backlog may still have most of its
// acknowledgements to read. They are lost when the connection is reset (a
// close that finds data of the broker's unread makes the kernel send a
// reset, and mosquitto drops what it had not read) or when the same
// session connects again meanwhile (the broker then ends the old
// connection, unread data and all); those messages come again. A
// duplicate of the socket, held while the DISCONNECT goes out, keeps the
// connection open past the library's close; finish() then half-closes it,
// after what the library wrote (TLS close_notify included), and reads and
// drops what still comes until the peer closes, kTimeout at most.
class OrderlyClose {
public:
    // How long finish() waits for the peer to close, at most.
    // Under a second, so that a disconnect on a dead link still ends within
    // the second that a stop may take; a drained backlog's close takes a
    // third of it (100,000 acknowledgements: 282-479 ms).
    static constexpr std::chrono::milliseconds kTimeout = KelMosquitto::kCloseTimeout;

    OrderlyClose() = default;
    // Closes a duplicate still held.
    ~OrderlyClose();
    OrderlyClose(const OrderlyClose&) = delete;
    OrderlyClose& operator=(const OrderlyClose&) = delete;

    // Keeps a duplicate of sock, the socket a DISCONNECT is about to end, in
    // place of one held before. False (nothing held) if sock is not open.
    bool hold(int sock);
    // Once the library has closed its socket: shuts the connection down for
    // writing, reads and drops what comes until the peer closes or timeout
    // has passed, and closes it. True if the peer closed in time; false on
    // timeout, and at once when nothing is held. Any thread.
    bool finish(std::chrono::milliseconds timeout = kTimeout);
    // Closes a held duplicate at once: the connection ended otherwise. Any
    // thread.
    void release();
    // Ends a finish() under way at once, or makes the next one end before
    // it waits, until the next hold(): the connection then closes as the
    // library's own close would. Any thread.
    void cancel();

private:
    int take();

    std::mutex m_mutex;
    int m_nFd = -1;         // held, guarded by m_mutex
    int m_nClosingFd = -1;  // in finish(), guarded by m_mutex
    std::atomic<bool> m_bCancelled{false};
};

}  // namespace kelmosquitto::detail
