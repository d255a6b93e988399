#pragma once

#include <kelmosquitto/KelMosquitto.h>
#include "LineLog.h"

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// A wrapper client that writes each handler call as one line into a log:
// "connect rc=0", "disconnect rc=7 props=null", "subscribe mid=1 granted=1",
// "message topic=t payload=p", "log <library text>".
class RecordingClient : public KelMosquitto {
public:
    ~RecordingClient() override;

    void onConnect(int rc, int flags, const mosquitto_property* props) override;
    void onDisconnect(int rc, const mosquitto_property* props) override;
    void onMessage(const mosquitto_message* message, const mosquitto_property* props) override;
    void onSubscribe(int mid, int qos_count, const int* granted_qos,
                     const mosquitto_property* props) override;
    void onLog(int level, const char* str) override;

    // mid and topic of each registry record, in order.
    std::vector<std::pair<int, std::string>> records() const;

    // Runs the library's own network thread until destruction, or until
    // stopLibraryLoop() disconnects and joins it. A derived class whose
    // handlers may still be called calls stop in its own destructor.
    void startLibraryLoop();
    void stopLibraryLoop();

    LineLog events;

private:
    bool m_bLoopStarted = false;
};

}  // namespace testsupport
