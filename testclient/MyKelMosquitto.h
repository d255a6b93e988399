#pragma once

#include "KelMosquitto.h"

#include <atomic>
#include <thread>

// The logging client of the test runs: prints every library event as one line
// on standard output, and can run its own network-loop thread.
class MyKelMosquitto : public KelMosquitto {
public:
    MyKelMosquitto();
    ~MyKelMosquitto() override;

    void onConnect(int rc, int flags, const mosquitto_property* props) override;
    void onDisconnect(int rc, const mosquitto_property* props) override;
    void onPublish(int mid, int reason_code, const mosquitto_property* props) override;
    void onMessage(const mosquitto_message* message, const mosquitto_property* props) override;
    void onSubscribe(int mid, int qos_count, const int* granted_qos,
                     const mosquitto_property* props) override;
    void onUnsubscribe(int mid, const mosquitto_property* props) override;
    void onLog(int level, const char* str) override;

    // Starts the loop thread unless it runs already. Puts the handle in
    // threaded mode first, because exitThread disconnects from another thread.
    // Returns once the thread is in its loop.
    void startThread();
    // Disconnects and joins the loop thread; a watchdog repeats the disconnect
    // every 500 ms until the join is done. Returns at once if no thread runs.
    void exitThread();

    void* pHandle = nullptr;  // tag of the loop-thread lines

private:
    void routine();

    std::thread m_thread;
    std::atomic<bool> m_bRun{false};
    std::atomic<bool> m_bLooping{false};  // the routine has passed its first test of m_bRun
};
