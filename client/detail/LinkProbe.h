#pragma once

#include <atomic>

struct mosquitto;

namespace kelmosquitto::detail {

// An acknowledged packet a dead-link watch sends on an idle connection, so
// that a silent broker shows there too: an UNSUBSCRIBE of kFilter, which
// nobody subscribes to, and which every broker answers (MQTT 5: UNSUBACK
// reason 17, no subscription existed). Its answer is the probe's alone:
// the dispatch drops it before the program's onUnsubscribe and the
// pending operations, and the registry never knows of it. Sent and
// forgotten on the loop's thread; answered() may come on the dispatch's.
class LinkProbe {
public:
    static constexpr const char* kFilter = "kelmosquitto/link-probe";

    // Queues one probe unless one is out; false if the library refused it.
    bool send(mosquitto* mosq);
    bool out() const { return m_nMid.load() != 0; }
    // mid answered: true (and the probe is no longer out) when it was the probe's.
    bool answered(int mid);
    // A new connection: an answer to the old one's probe never comes.
    void forget() { m_nMid.store(0); }

private:
    std::atomic<int> m_nMid{0};  // 0: none out (the library's mids start at 1)
};

}  // namespace kelmosquitto::detail
