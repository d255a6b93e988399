#pragma once

#include "ClientWatcher.h"

#include <memory>
#include <mutex>

namespace kelmosquitto::detail {

// The client's slot for that part; held weakly, so a part that is gone
// first is simply not called.
class ClientWatch {
public:
    void set(const std::shared_ptr<ClientWatcher>& watcher)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pWatcher = watcher;
    }
    void connackAccepted()
    {
        if (const std::shared_ptr<ClientWatcher> watcher = current()) {
            watcher->connackAccepted();
        }
    }
    void clientGone()
    {
        std::shared_ptr<ClientWatcher> watcher;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            watcher = m_pWatcher.lock();
            m_pWatcher.reset();
        }
        if (watcher) {
            watcher->clientGone();
        }
    }

private:
    std::shared_ptr<ClientWatcher> current()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pWatcher.lock();
    }

    std::mutex m_mutex;
    std::weak_ptr<ClientWatcher> m_pWatcher;
};

}  // namespace kelmosquitto::detail
