#pragma once

namespace testsupport {

// A TCP listener on 127.0.0.1 that never answers: the kernel completes each
// connection, and nothing ever reads from it or writes to it, as with a hung
// broker. Closing it resets the connections still waiting.
class SilentListener {
public:
    explicit SilentListener(int port);
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

private:
    int m_fd = -1;
};

}  // namespace testsupport
