#pragma once

#include "BenchCommon.h"
#include "BenchSetup.h"
#include "Process.h"

#include <memory>
#include <string>
#include <vector>

namespace bench {

// The receivers of the TLS drain section.
// RawReadAhead, raw with OpenSSL's read-ahead under mosquitto_loop_forever,
// shows the stall that DrainingLoop avoids; it runs in the latency case only,
// since in a drain it can keep the last messages until the next keep-alive.
enum class TlsKind {
    RawForever,
    WrapperForever,
    WrapperDraining,
    MosquittoSub,
    Paho,
    RawReadAhead
};

const char* tlsName(TlsKind kind);
// Its short name, as --tls-contenders takes it.
const char* tlsKey(TlsKind kind);

// A marked message of the latency case: its payload head ("B3", "S3") and
// the delay from its publish to its arrival.
struct Arrival {
    std::string head;
    double seconds = 0;
};

// One receiver on the TLS listener with the user name and password, a
// client id and a topic of its own and a persistent session (clean session
// off) subscribed at QoS 1. kelmosquitto-bench-tls-subscriber and
// kelmosquitto-bench-paho-subscriber report on their own standard output;
// mosquitto_sub (-c -q 1, no --insecure: the certificate names 127.0.0.1)
// writes every payload to a pipe read by a counting process, as a tester's
// tool reads it.
class TlsContender {
public:
    // expected: the messages it must receive, the last of which is timed;
    // stamp: report the arrival of the latency case's marked messages;
    // endAtLast: it disconnects by itself once the last one is in, as a
    // program that drains a queue does (mosquitto_sub: -C, after a session
    // made beforehand, so that exactly one warmup message reaches it).
    TlsContender(const Setup& setup, TlsKind kind, long expected, bool stamp,
                 bool endAtLast = false);
    ~TlsContender();
    TlsContender(const TlsContender&) = delete;
    TlsContender& operator=(const TlsContender&) = delete;

    const std::string& topic() const { return m_strTopic; }
    const std::string& id() const { return m_strId; }
    // Until the broker has the subscription.
    void waitReady();
    void pause();   // SIGSTOP: it reads nothing, the broker holds what comes
    void resume();  // SIGCONT
    // When the last expected message was in.
    Clock::time_point waitLast(double timeoutSeconds);
    // Waits for count marked messages and returns them.
    std::vector<Arrival> waitArrivals(std::size_t count, double timeoutSeconds);
    // With endAtLast: when its close was done, by its own stamp after its
    // disconnect returned (mosquitto_sub: its exit), and its CPU seconds
    // from its start to its exit.
    Clock::time_point waitClosed(double timeoutSeconds, double& cpu);
    // Ends it (end of input, or SIGINT for mosquitto_sub; with endAtLast it
    // has ended) and checks that it received exactly the expected messages.
    void finish();

    pid_t pid() const { return m_contender->pid(); }

private:
    const testsupport::LineLog& reports() const;

    const Setup& m_setup;
    TlsKind m_kind;
    long m_nExpected;
    bool m_bEndAtLast;
    std::string m_strTopic;
    std::string m_strId;
    std::unique_ptr<testsupport::Process> m_reader;
    std::unique_ptr<testsupport::Process> m_contender;
};

}  // namespace bench
