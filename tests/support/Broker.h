#pragma once

#include "PrivateNetwork.h"
#include "Process.h"
#include "TempDir.h"

#include <memory>
#include <string>

namespace testsupport {

constexpr int kPlainPort = 1883;
constexpr int kTlsPort = 1884;

struct BrokerConfig {
    bool plain = true;  // MQTT on 127.0.0.1:1883, anonymous unless plainNeedsPassword
    bool plainNeedsPassword = false;
    int plainPort = kPlainPort;
    bool tls = false;   // TLS with user name and password on 127.0.0.1:1884
    std::string user = "root";
    std::string password = "482915";
    bool requireClientCertificate = false;
    std::string tlsVersion;  // e.g. "tlsv1.2" to hold the TLS listener to it; empty: any
    std::string clientKeyPassword;  // non-empty: also make an encrypted client key
    // Keeps sessions and subscriptions across a stop (SIGTERM) and start, and
    // queues QoS 0 messages for a subscriber that has not reconnected yet.
    bool persistent = false;
    std::string extraConfig;  // lines added at the end of the config
    // Non-empty: the plain listener refuses subscriptions to filters that
    // match this pattern (mosquitto's dynamic-security plugin).
    std::string refusedSubscriptions;
};

// A mosquitto broker of the test's own, from a config in a private folder.
// Its log (every log type) is read from its standard error.
class Broker {
public:
    explicit Broker(BrokerConfig config = {});
    ~Broker();

    void start();  // returns once every listener is open
    void kill();   // SIGKILL: the clients see a lost connection
    void stop();   // SIGTERM
    void freeze(); // SIGSTOP: connections are taken by the kernel but not answered
    void thaw();   // SIGCONT

    const LineLog& log() const;
    std::string caFile() const { return m_dir.file("ca.crt"); }
    std::string clientCertificate() const { return m_dir.file("client.crt"); }
    std::string clientKey() const { return m_dir.file("client.key"); }

private:
    BrokerConfig m_config;
    TempDir m_dir;
    std::unique_ptr<Process> m_process;
    LineLog m_empty;
};

// Runs a program to its end; throws with its output if it fails or is not
// done within timeout.
void runOrThrow(ProcessOptions options, Clock::duration timeout = 60s);
void runOrThrow(std::vector<std::string> argv, Clock::duration timeout = 60s);

}  // namespace testsupport
