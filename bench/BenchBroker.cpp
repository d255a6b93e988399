/*
 * Brings up the mosquitto broker that the benchmarks talk to and hands it over only once both its
 * ports are listening. startBroker first checks that the ports are free, then makes the
 * certificates and the password file if the work folder has none, writes a configuration and
 * launches the process. Everything it writes goes into the setup's work folder, so that folder
 * must exist before the call and outlive the broker.
 */
#include "BenchBroker.h"

#include "BenchCommon.h"
#include "PrivateNetwork.h"

#include <unistd.h>

#include <fstream>
#include <thread>

namespace bench {
namespace {

std::string brokerConfig(const Setup& setup, const std::string& extraConfig)
{
    // Started as root, mosquitto would switch to an unprivileged account, which cannot read a work
    // folder that belongs to root alone.
    std::string text = geteuid() == 0 ? "user root\n" : "";
    // per_listener_settings lets the two listeners differ in their access rules: each option after
    // a listener line then belongs to that listener. A max_queued_messages of 0 means no limit.
    text += "persistence false\n"
            "per_listener_settings true\n"
            "max_queued_messages 0\n"
            "log_dest stderr\n"
            "log_type error\n"
            "log_type warning\n"
            // A line for each connection's end, which tells when the broker
            // has read a client's DISCONNECT.
            "log_type notice\n"
            "listener " + std::to_string(setup.plainPort) + " 127.0.0.1\n"
            "allow_anonymous true\n"
            "listener " + std::to_string(setup.tlsPort) + " 127.0.0.1\n"
            "allow_anonymous false\n"
            "password_file " + setup.file("passwd") + "\n"
            "cafile " + setup.file("ca.crt") + "\n"
            "certfile " + setup.file("server.crt") + "\n"
            "keyfile " + setup.file("server.key") + "\n";
    // The extra lines come last, so a per-listener option among them applies to the TLS listener.
    return text + extraConfig;
}

bool runQuietly(std::vector<std::string> argv)
{
    testsupport::ProcessOptions options;
    options.argv = std::move(argv);
    options.input = testsupport::StandardInput::DevNull;
    testsupport::Process process(options);
    using namespace std::chrono_literals;
    return process.exitCode(60s) == 0;
}

}  // namespace

std::unique_ptr<testsupport::Process> startBroker(const Setup& setup,
                                                  const std::string& extraConfig)
{
    // This must come before the launch: the wait at the end only asks whether the ports listen,
    // and another process there would pass for the broker.
    for (const int port : {setup.plainPort, setup.tlsPort}) {
        if (testsupport::portListening(port)) {
            fail("port " + std::to_string(port) + " on 127.0.0.1 is taken by another process" +
                 (testsupport::inPrivateNetwork()
                      ? std::string()
                      : "; this machine gives no private network namespace, so the benchmark "
                        "uses the host's ports: free it or allow `unshare -rn`"));
        }
    }
    // The password file is made from a file, not from a command line that
    // other users could read.
    const bool made = access(setup.file("ca.crt").c_str(), F_OK) == 0;
    // ca.crt stands for the whole set, password file included. The file is written as plain
    // user:password first, because mosquitto_passwd -U then replaces the password in it with its
    // hash.
    if (!made) {
        writePrivateFile(setup.file("passwd"), std::string(kUser) + ":" + setup.password + "\n");
    }
    if (!made && (!runQuietly({"/bin/bash",
                     std::string(KELMOSQUITTO_BENCH_SOURCE_DIR) + "/scripts/broker-certs",
                     setup.dir}) ||
        !runQuietly({KELMOSQUITTO_BENCH_MOSQUITTO_PASSWD, "-U", setup.file("passwd")}))) {
        fail("could not make the broker's certificates and password file");
    }
    // The plain port in the name keeps brokers on different ports from overwriting each other's
    // configuration in a shared folder.
    const std::string config = setup.file("mosquitto-" + std::to_string(setup.plainPort) + ".conf");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the broker reads it.
    std::ofstream(config) << brokerConfig(setup, extraConfig);
    testsupport::ProcessOptions options;
    options.argv = {KELMOSQUITTO_BENCH_MOSQUITTO, "-c", config};
    options.input = testsupport::StandardInput::DevNull;
    options.cpu = setup.brokerCpu;
    auto broker = std::make_unique<testsupport::Process>(options);
    const Clock::time_point start = Clock::now();
    using namespace std::chrono_literals;
    while (!testsupport::portListening(setup.plainPort) ||
           !testsupport::portListening(setup.tlsPort)) {
        // A broker that exits early, for example over a bad configuration line, is reported at
        // once instead of after the ten seconds.
        if (broker->waitExit(0s) || secondsSince(start) > 10) {
            fail("the broker did not start: " + broker->err().text());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return broker;
}

}  // namespace bench
