#pragma once

#include "LineLog.h"
#include "Process.h"

#include <memory>
#include <string>
#include <vector>

namespace bench {

constexpr int kPlainPort = 1883;
constexpr int kTlsPort = 1884;
constexpr const char* kUser = "root";

// What every section needs: the work folder, the programs, the sizes, and
// the CPUs of the parts of a run.
struct Setup {
    std::string dir;
    std::string binDir;
    // Programs of another build to measure beside these, as "A0", so that a
    // change is measured before and after in the same rounds; empty: none.
    std::string baselineDir;
    std::string password;
    // The broker's listeners that the programs use.
    int plainPort = kPlainPort;
    int tlsPort = kTlsPort;
    long messages = 0;
    long size = 0;
    long rounds = 0;
    long largeMessages = 0;
    long largeSize = 0;
    long memorySize = 0;
    long pacedMilliseconds = 0;
    // The TLS drain section: its receivers (values of TlsKind), the latency
    // case's cycles, burst size and quiet pause, and where its chart goes
    // (empty: nowhere).
    std::vector<int> tlsContenders;
    long latencyCycles = 0;
    long latencyBurst = 0;
    long latencyPauseMilliseconds = 0;
    std::string chartPath;
    // The many-clients section: its counts and the length of its phases.
    std::vector<long> clientCounts;
    long clientsIdleSeconds = 5;
    long clientsPublishSeconds = 5;
    // The request/response section: round trips one at a time, all of
    // them with 1,000 in flight, and its rounds.
    long rpcSerial = 0;
    long rpcFlood = 0;
    long rpcRounds = 0;
    // CPUs for the broker, the contender, the publisher and the reader of the
    // console output; -1: not pinned. Pinning keeps the parts of a run apart;
    // on a shared machine it reserves nothing, other work still runs there.
    int brokerCpu = -1;
    int contenderCpu = -1;
    int publisherCpu = -1;
    int readerCpu = -1;
    // The log of the broker the sections share (its notices name each
    // client that connects and disconnects); null before it runs.
    const testsupport::LineLog* brokerLog = nullptr;

    std::string file(const std::string& name) const { return dir + "/" + name; }
    std::string program(const std::string& name) const { return binDir + "/" + name; }
    bool hasBaseline() const { return !baselineDir.empty(); }
};

// Unwinds to main, so that every child still running is killed on the way.
[[noreturn]] void fail(const std::string& why);

std::string readFile(const std::string& path);
// Writes a file only its owner may read.
void writePrivateFile(const std::string& path, const std::string& text);

// Runs a publisher (argv[0] its path) on the publisher's CPU until it ends;
// fails, naming what, unless it ends with status 0 within timeoutSeconds.
void runPublisher(const Setup& setup, std::vector<std::string> argv, int timeoutSeconds,
                  const std::string& what);

// Publishes on the plain listener and returns once the broker has queued it
// all; rate 0: as fast as the socket takes it.
void publish(const Setup& setup, const std::string& topic, long messages, long size,
             const std::string& payload = "", long rate = 0, int qos = 0);

// Two processes joined by a pipe: the writer's standard output is the
// reader's standard input.
struct PipedProcesses {
    std::unique_ptr<testsupport::Process> reader;
    std::unique_ptr<testsupport::Process> writer;
};
// Starts reader, then writer; once both run, only they hold the pipe's ends,
// so the reader sees the end of input when the writer ends.
PipedProcesses startPiped(testsupport::ProcessOptions reader, testsupport::ProcessOptions writer);

// Publishes "warmup" on topic every half second, up to attempts times, until
// a line starting with "warmup " reaches lines (a reader of the
// subscriber's output); true once the subscription is in place.
bool waitForWarmup(const Setup& setup, const std::string& topic,
                   const testsupport::LineLog& lines, int attempts);

}  // namespace bench
