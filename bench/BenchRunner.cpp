// Runs the benchmarks side by side against a private broker and prints a
// Markdown report. Contenders alternate run by run (A B A B ...), so a change
// of load on the machine hits both alike; the report gives medians and the
// median of the ratios of each pair.

#include "BenchCommon.h"
#include "Child.h"
#include "PrivateNetwork.h"

#include <sched.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace bench;

namespace {

constexpr int kPlainPort = 1883;
constexpr int kTlsPort = 1884;
constexpr const char* kUser = "root";

struct Setup {
    std::string dir;
    std::string binDir;
    // Programs of another build to measure beside these, as "A0", so that a
    // change is measured before and after in the same run; empty: none.
    std::string baselineDir;
    std::string password;
    long messages = 0;
    long size = 0;
    long rounds = 0;
    // CPUs of their own for the broker, the contender and the publisher, so
    // that no run shares a core with another part of it; -1: not pinned.
    int brokerCpu = -1;
    int contenderCpu = -1;
    int publisherCpu = -1;
    std::string file(const std::string& name) const { return dir + "/" + name; }
    std::string program(const std::string& name) const { return binDir + "/" + name; }
};

double median(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::vector<double> ratios(const std::vector<double>& numerators,
                           const std::vector<double>& denominators)
{
    std::vector<double> result;
    for (std::size_t i = 0; i < numerators.size() && i < denominators.size(); ++i) {
        result.push_back(numerators[i] / denominators[i]);
    }
    return result;
}

std::string loadAverage()
{
    std::string text = readFile("/proc/loadavg");
    return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

// Unwinds to main, so that every child still running is killed on the way.
[[noreturn]] void fail(const std::string& why)
{
    throw std::runtime_error(why);
}

std::string randomHex()
{
    unsigned char bytes[12];
    std::ifstream random("/dev/urandom", std::ios::binary);
    random.read(reinterpret_cast<char*>(bytes), sizeof bytes);
    std::string text;
    for (const unsigned char byte : bytes) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

// Both listeners. No limit on queued messages: a subscriber that does not
// read makes the broker hold the whole flood instead of dropping QoS 0.
std::string brokerConfig(const Setup& setup)
{
    std::string text = geteuid() == 0 ? "user root\n" : "";
    text += "persistence false\n"
            "per_listener_settings true\n"
            "max_queued_messages 0\n"
            "log_dest stderr\n"
            "log_type error\n"
            "log_type warning\n"
            "log_type notice\n"
            "listener " + std::to_string(kPlainPort) + " 127.0.0.1\n"
            "allow_anonymous true\n"
            "listener " + std::to_string(kTlsPort) + " 127.0.0.1\n"
            "allow_anonymous false\n"
            "password_file " + setup.file("passwd") + "\n"
            "cafile " + setup.file("ca.crt") + "\n"
            "certfile " + setup.file("server.crt") + "\n"
            "keyfile " + setup.file("server.key") + "\n";
    return text;
}

std::unique_ptr<Child> startBroker(const Setup& setup)
{
    for (const int port : {kPlainPort, kTlsPort}) {
        if (testsupport::portListening(port)) {
            fail("port " + std::to_string(port) + " on 127.0.0.1 is taken by another process" +
                 (testsupport::inPrivateNetwork()
                      ? std::string()
                      : "; this machine gives no private network namespace, so the benchmark "
                        "uses the host's ports: free it or allow `unshare -rn`"));
        }
    }
    // The password goes to mosquitto_passwd on its input and to mosquitto_sub
    // in its options file (in the private folder), never on a command line.
    ChildOptions passwdOptions;
    passwdOptions.argv = {KELMOSQUITTO_BENCH_MOSQUITTO_PASSWD, "-c", setup.file("passwd"), kUser};
    passwdOptions.inputPipe = true;
    Child passwd(passwdOptions);
    passwd.write(setup.password + "\n" + setup.password + "\n");
    passwd.closeInput();
    const std::optional<ChildExit> passwdExit = passwd.wait(60);
    std::ofstream(setup.file("mosquitto_sub")) << "-u " << kUser << "\n-P " << setup.password << "\n";
    if (!runToEnd({"/bin/bash", std::string(KELMOSQUITTO_BENCH_SOURCE_DIR) + "/scripts/broker-certs",
                  setup.dir},
                  60) ||
        !passwdExit || !passwdExit->succeeded()) {
        fail("could not make the broker's certificates and password file");
    }
    std::ofstream(setup.file("mosquitto.conf")) << brokerConfig(setup);
    ChildOptions options;
    options.argv = {KELMOSQUITTO_BENCH_MOSQUITTO, "-c", setup.file("mosquitto.conf")};
    options.errorFile = setup.file("broker.log");
    options.cpu = setup.brokerCpu;
    auto broker = std::make_unique<Child>(options);
    const Clock::time_point start = Clock::now();
    while (!testsupport::portListening(kPlainPort) || !testsupport::portListening(kTlsPort)) {
        if (broker->wait(0) || secondsSince(start) > 10) {
            fail("the broker did not start: " + readFile(setup.file("broker.log")));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return broker;
}

// Publishes on the plain listener and returns once the broker has queued it all.
void publish(const Setup& setup, const std::string& topic, long messages,
             const std::string& payload = "")
{
    ChildOptions options;
    options.argv = {setup.program("kelmosquitto-bench-publisher"), "--topic", topic, "--messages",
                    std::to_string(messages), "--size", std::to_string(setup.size)};
    if (!payload.empty()) {
        options.argv.insert(options.argv.end(), {"--payload", payload});
    }
    options.errorFile = setup.file("publisher.err");
    options.cpu = setup.publisherCpu;
    if (!runToEnd(options, 300)) {
        fail("the publisher failed: " + readFile(setup.file("publisher.err")));
    }
}

std::vector<std::string> callgrindPrefix(const std::string& outFile)
{
    if (outFile.empty()) {
        return {};
    }
    return {KELMOSQUITTO_BENCH_VALGRIND, "--tool=callgrind", "--callgrind-out-file=" + outFile};
}

// Instructions counted by callgrind over the whole run.
double callgrindTotal(const std::string& outFile)
{
    std::ifstream file(outFile);
    std::string line;
    while (std::getline(file, line)) {
        for (const char* key : {"totals: ", "summary: "}) {
            if (line.rfind(key, 0) == 0) {
                return std::strtod(line.c_str() + std::strlen(key), nullptr);
            }
        }
    }
    fail("no instruction count in " + outFile);
}

double resultField(const std::string& errorText, const std::string& key)
{
    const std::size_t at = errorText.find("result ");
    const std::size_t field = at == std::string::npos ? at : errorText.find(key + "=", at);
    if (field == std::string::npos) {
        fail("no " + key + " in the result: " + errorText);
    }
    return std::strtod(errorText.c_str() + field + key.size() + 1, nullptr);
}

void progress(const char* section, long round, long rounds)
{
    std::fprintf(stderr, "bench: %s, round %ld of %ld\n", section, round + 1, rounds);
}

// ---- 1. receive rate -------------------------------------------------------

struct ReceiveRun {
    double rate = 0;
    double cpuSeconds = 0;
};

ReceiveRun runReceive(const Setup& setup, const std::string& kind, long messages,
                      const std::string& callgrindOut = "", const std::string& binDir = "")
{
    ChildOptions options;
    options.argv = callgrindPrefix(callgrindOut);
    options.argv.insert(options.argv.end(),
                        {(binDir.empty() ? setup.binDir : binDir) +
                             "/kelmosquitto-bench-subscriber",
                         "--client", kind, "--messages", std::to_string(messages)});
    options.inputPipe = true;
    options.outputPipe = true;
    options.errorFile = setup.file("subscriber.err");
    options.cpu = setup.contenderCpu;
    Child subscriber(options);
    if (subscriber.readLine(120) != std::string("ready")) {
        fail("the " + kind + " subscriber did not subscribe: " + readFile(options.errorFile));
    }
    publish(setup, "bench/flood", messages);
    subscriber.write("g");
    const std::optional<ChildExit> end = subscriber.wait(600);
    if (!end || !end->succeeded()) {
        fail("the " + kind + " subscriber failed: " + readFile(options.errorFile));
    }
    const std::string errorText = readFile(options.errorFile);
    return {static_cast<double>(messages) / resultField(errorText, "seconds"), end->cpuSeconds()};
}

// ---- 2. console rate -------------------------------------------------------

// Follows a file that another process appends to.
class OutputWatch {
public:
    explicit OutputWatch(const std::string& path) : m_fd(open(path.c_str(), O_RDONLY | O_CLOEXEC))
    {
    }
    ~OutputWatch()
    {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    OutputWatch(const OutputWatch&) = delete;
    OutputWatch& operator=(const OutputWatch&) = delete;

    // Whether text is written within timeout, after what earlier calls found.
    bool waitFor(const std::string& text, double timeoutSeconds)
    {
        const Clock::time_point start = Clock::now();
        std::vector<char> buffer(1 << 20);
        for (;;) {
            const std::size_t found = m_window.find(text);
            if (found != std::string::npos) {
                m_window.erase(0, found + text.size());
                return true;
            }
            if (m_window.size() >= text.size()) {
                m_window.erase(0, m_window.size() - text.size() + 1);
            }
            const ssize_t got = m_fd < 0 ? -1 : read(m_fd, buffer.data(), buffer.size());
            if (got > 0) {
                m_window.append(buffer.data(), static_cast<std::size_t>(got));
            } else if (secondsSince(start) > timeoutSeconds) {
                return false;
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
    }

private:
    int m_fd;
    std::string m_window;
};

enum class Console { Driver, MosquittoSub, BaselineDriver };

const char* consoleName(Console kind)
{
    switch (kind) {
    case Console::Driver:
        return "kelmosquitto-driver subscribe";
    case Console::MosquittoSub:
        return "mosquitto_sub -v";
    default:
        return "the baseline's kelmosquitto-driver subscribe";
    }
}

struct ConsoleRun {
    double completionSeconds = 0;
    double cpuSeconds = 0;
    double peakRssMiB = 0;
    double exitSeconds = 0;  // after the keys (driver) or SIGINT (mosquitto_sub)
};

long floodLines(const std::string& text)
{
    // Only the message lines of the flood end in 'x'.
    long count = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         end = text.find('\n', end + 1)) {
        if (end > 0 && text[end - 1] == 'x') {
            ++count;
        }
    }
    return count;
}

ConsoleRun runConsole(const Setup& setup, Console kind, long messages,
                      const std::string& callgrindOut = "")
{
    const std::string outputFile = setup.file("console.out");
    ChildOptions options;
    options.argv = callgrindPrefix(callgrindOut);
    if (kind != Console::MosquittoSub) {
        options.argv.push_back(kind == Console::Driver ? KELMOSQUITTO_BENCH_DRIVER
                                                       : setup.baselineDir + "/kelmosquitto-driver");
        options.argv.push_back("subscribe");
        options.environment = {{"KELMOSQUITTO_CAFILE", setup.file("ca.crt")},
                               {"KELMOSQUITTO_PASSWORD", setup.password},
                               {"KELMOSQUITTO_USERNAME", kUser}};
        options.inputPipe = true;
    } else {
        options.argv.insert(options.argv.end(),
                            {KELMOSQUITTO_BENCH_MOSQUITTO_SUB, "-h", "127.0.0.1", "-p",
                             std::to_string(kTlsPort), "--cafile", setup.file("ca.crt"),
                             "--insecure", "-t", "test_topic",
                             "-q", "1", "-v"});
        // User name and password come from setup.dir/mosquitto_sub.
        options.environment = {{"XDG_CONFIG_HOME", setup.dir}};
    }
    options.outputFile = outputFile;
    options.errorFile = setup.file("console.err");
    options.cpu = setup.contenderCpu;
    Child contender(options);
    OutputWatch watch(outputFile);

    // Subscribed once a message published now comes out.
    bool subscribed = false;
    for (int attempt = 0; attempt < 100 && !subscribed; ++attempt) {
        publish(setup, "test_topic", 1, "warmup");
        subscribed = watch.waitFor("warmup\n", 0.5);
    }
    if (!subscribed) {
        fail(std::string(consoleName(kind)) + " did not subscribe: " + readFile(options.errorFile));
    }

    // Stopped, it reads nothing, so the broker holds the whole flood; the
    // time runs from when it may read again to its last line.
    contender.signal(SIGSTOP);
    publish(setup, "test_topic", messages);
    const Clock::time_point start = Clock::now();
    contender.signal(SIGCONT);
    const bool complete = watch.waitFor(floodPayload(messages - 1, setup.size) + "\n", 600);
    ConsoleRun run;
    run.completionSeconds = secondsSince(start);
    if (!complete) {
        fail(std::string(consoleName(kind)) + " did not print the last message");
    }

    const Clock::time_point stop = Clock::now();
    if (kind != Console::MosquittoSub) {
        contender.write("\n\n");  // stop the client, then end; the pause meets end of input
        contender.closeInput();
    } else {
        contender.signal(SIGINT);
    }
    const std::optional<ChildExit> end = contender.wait(120);
    if (!end) {
        fail(std::string(consoleName(kind)) + " did not exit");
    }
    run.exitSeconds = std::chrono::duration<double>(end->when - stop).count();
    run.cpuSeconds = end->cpuSeconds();
    run.peakRssMiB = end->peakRssMiB();

    const long lines = floodLines(readFile(outputFile));
    if (lines != messages) {
        fail(std::string(consoleName(kind)) + " printed " + std::to_string(lines) +
             " message lines for " + std::to_string(messages) + " messages");
    }
    return run;
}

// ---- 3. stop ---------------------------------------------------------------

double runStop(const Setup& setup, const std::string& kind)
{
    ChildOptions options;
    options.argv = {setup.program("kelmosquitto-bench-stop"), "--client", kind};
    options.errorFile = setup.file("stop.err");
    options.cpu = setup.contenderCpu;
    if (!runToEnd(options, 60)) {
        fail("the " + kind + " stop run failed: " + readFile(options.errorFile));
    }
    return resultField(readFile(options.errorFile), "seconds");
}

// ---- report ----------------------------------------------------------------

std::string number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, value >= 1000 ? "%.0f" : "%.4g", value);
    return text;
}

void printPair(const char* what, const char* unit, const std::vector<double>& a,
               const std::vector<double>& b, double scale = 1)
{
    std::printf("| %s | %s %s | %s %s | %.3f |\n", what, number(median(a) * scale).c_str(), unit,
                number(median(b) * scale).c_str(), unit, median(ratios(a, b)));
}

void printRuns(const char* name, const std::vector<double>& values, double scale,
               const char* unit)
{
    std::printf("  %s (%s):", name, unit);
    for (const double value : values) {
        std::printf(" %s", number(value * scale).c_str());
    }
    std::printf("\n");
}

// The heading of a comparison, what it measured, and the head of its table.
void printComparisonHead(const std::string& title, const std::string& what,
                         const Setup& setup, const std::string& loadBefore)
{
    std::printf("\n### %s\n\n%s; %ld rounds, load average %s before, %s after.\n\n"
                "| measure | A (median) | B (median) | A/B (median of pairs) |\n"
                "|---|---|---|---|\n",
                title.c_str(), what.c_str(), setup.rounds, loadBefore.c_str(),
                loadAverage().c_str());
}

// A against the baseline's A0, and A0 against B, each by pairs of a round.
void printBaseline(const char* what, const char* unit, const std::vector<double>& a,
                   const std::vector<double>& a0, const std::vector<double>& b, double scale = 1)
{
    std::printf("| %s | %s %s | %s %s | %.3f | %.3f |\n", what,
                number(median(a) * scale).c_str(), unit, number(median(a0) * scale).c_str(),
                unit, median(ratios(a, a0)), median(ratios(a0, b)));
}

void printBaselineHead()
{
    std::printf("\nBeside them, run by run, A0 of the baseline build (--baseline):\n\n"
                "| measure | A (median) | A0 (median) | A/A0 | A0/B |\n|---|---|---|---|---|\n");
}

std::string floodText(const Setup& setup)
{
    return std::to_string(setup.messages) + " QoS 0 messages of " + std::to_string(setup.size) +
           " bytes, drained from the broker's queue";
}

void benchReceive(const Setup& setup)
{
    std::vector<double> wrapper, raw, baseline, wrapperCpu, rawCpu, baselineCpu;
    const std::string loadBefore = loadAverage();
    for (long round = 0; round < setup.rounds; ++round) {
        progress("receive", round, setup.rounds);
        const ReceiveRun a = runReceive(setup, "wrapper", setup.messages);
        const ReceiveRun b = runReceive(setup, "raw", setup.messages);
        wrapper.push_back(a.rate);
        wrapperCpu.push_back(a.cpuSeconds / setup.messages);
        raw.push_back(b.rate);
        rawCpu.push_back(b.cpuSeconds / setup.messages);
        if (!setup.baselineDir.empty()) {
            const ReceiveRun a0 =
                runReceive(setup, "wrapper", setup.messages, "", setup.baselineDir);
            baseline.push_back(a0.rate);
            baselineCpu.push_back(a0.cpuSeconds / setup.messages);
        }
    }
    printComparisonHead("1. Receive rate: KelMosquitto (A) against raw libmosquitto (B)",
                        "Plain listener; " + floodText(setup), setup, loadBefore);
    printPair("messages per second", "", wrapper, raw);
    printPair("CPU per message", "us", wrapperCpu, rawCpu, 1e6);
    std::printf("\n```\n");
    printRuns("A msg/s", wrapper, 1, "runs");
    printRuns("B msg/s", raw, 1, "runs");
    std::printf("```\n");
    if (!setup.baselineDir.empty()) {
        printBaselineHead();
        printBaseline("messages per second", "", wrapper, baseline, raw);
        printBaseline("CPU per message", "us", wrapperCpu, baselineCpu, rawCpu, 1e6);
    }
}

void benchConsole(const Setup& setup)
{
    std::vector<double> time[3], cpu[3], rss[3], exitTime[3];
    const std::string loadBefore = loadAverage();
    std::vector<Console> kinds = {Console::Driver, Console::MosquittoSub};
    if (!setup.baselineDir.empty()) {
        kinds.push_back(Console::BaselineDriver);
    }
    for (long round = 0; round < setup.rounds; ++round) {
        progress("console", round, setup.rounds);
        for (const Console kind : kinds) {
            const ConsoleRun run = runConsole(setup, kind, setup.messages);
            const int i = static_cast<int>(kind);
            time[i].push_back(run.completionSeconds);
            cpu[i].push_back(run.cpuSeconds / setup.messages);
            rss[i].push_back(run.peakRssMiB);
            exitTime[i].push_back(run.exitSeconds);
        }
    }
    printComparisonHead(
        "2. Console rate: the driver's subscribe run (A) against mosquitto_sub -v (B)",
        "TLS listener, user name and password, output to a file; " + floodText(setup), setup,
        loadBefore);
    printPair("seconds to the last line", "s", time[0], time[1]);
    printPair("CPU per message (whole process)", "us", cpu[0], cpu[1], 1e6);
    printPair("peak RSS", "MiB", rss[0], rss[1]);
    printPair("exit after the keys (A) / SIGINT (B)", "s", exitTime[0], exitTime[1]);
    std::printf("\n```\n");
    printRuns("A seconds", time[0], 1, "runs");
    printRuns("B seconds", time[1], 1, "runs");
    std::printf("```\n");
    if (!setup.baselineDir.empty()) {
        printBaselineHead();
        printBaseline("seconds to the last line", "s", time[0], time[2], time[1]);
        printBaseline("CPU per message (whole process)", "us", cpu[0], cpu[2], cpu[1], 1e6);
        printBaseline("exit after the keys", "s", exitTime[0], exitTime[2], exitTime[1]);
    }
}

void benchStop(const Setup& setup)
{
    std::vector<double> wrapper, raw;
    const std::string loadBefore = loadAverage();
    for (long round = 0; round < setup.rounds; ++round) {
        progress("stop", round, setup.rounds);
        wrapper.push_back(runStop(setup, "wrapper"));
        raw.push_back(runStop(setup, "raw"));
    }
    printComparisonHead("3. Stop of a connected client: exitThread (A) against disconnect "
                        "and join on a raw handle (B)",
                        "Plain listener, each client on its own loop thread", setup, loadBefore);
    printPair("stop duration", "ms", wrapper, raw, 1e3);
}

// Instructions per message, from two runs of different length, so that
// start-up and TLS handshake cancel out. The profiles stay in keepDir, if
// given, for callgrind_annotate.
void benchCallgrind(const Setup& setup, long messages, const std::string& keepDir)
{
    auto perMessage = [&](const std::string& name,
                          const std::function<void(long, const std::string&)>& run) {
        const std::string dir = keepDir.empty() ? setup.dir : keepDir;
        const std::string shorterOut = dir + "/callgrind." + name + ".short.out";
        const std::string longerOut = dir + "/callgrind." + name + ".long.out";
        run(messages, shorterOut);
        run(2 * messages, longerOut);
        return (callgrindTotal(longerOut) - callgrindTotal(shorterOut)) /
               static_cast<double>(messages);
    };
    auto receive = [&](const std::string& kind) {
        return perMessage(kind, [&](long n, const std::string& out) {
            runReceive(setup, kind, n, out);
        });
    };
    auto console = [&](Console kind, const std::string& name) {
        return perMessage(name, [&](long n, const std::string& out) {
            runConsole(setup, kind, n, out);
        });
    };
    std::fprintf(stderr, "bench: callgrind runs\n");
    const double wrapper = receive("wrapper");
    const double raw = receive("raw");
    const double driver = console(Console::Driver, "driver");
    const double sub = console(Console::MosquittoSub, "mosquitto_sub");
    std::printf("\n### Instructions per message (callgrind, user space only)\n\n"
                "Difference of a %ld- and a %ld-message run over %ld.\n\n"
                "| comparison | A | B | A/B |\n|---|---|---|---|\n"
                "| receive: KelMosquitto (A), raw libmosquitto (B) | %.0f | %.0f | %.3f |\n"
                "| console: driver subscribe (A), mosquitto_sub -v (B) | %.0f | %.0f | %.3f |\n",
                messages, 2 * messages, messages, wrapper, raw, wrapper / raw, driver, sub,
                driver / sub);
}

std::string cpuModel()
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) == 0) {
            return line.substr(line.find(':') + 2);
        }
    }
    return "unknown";
}

std::string memoryTotal()
{
    std::ifstream meminfo("/proc/meminfo");
    std::string name;
    long kilobytes = 0;
    meminfo >> name >> kilobytes;
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GiB", kilobytes / 1024.0 / 1024.0);
    return text;
}

// The last three CPUs this process may use, if it may use at least four.
void chooseCpus(Setup& setup)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 4) {
        return;
    }
    std::vector<int> cpus;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && cpus.size() < 3; --cpu) {
        if (CPU_ISSET(cpu, &set)) {
            cpus.push_back(cpu);
        }
    }
    setup.brokerCpu = cpus[0];
    setup.contenderCpu = cpus[1];
    setup.publisherCpu = cpus[2];
}

std::string executableDir()
{
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        fail("cannot find the bench programs");
    }
    const std::string self(path, static_cast<std::size_t>(length));
    return self.substr(0, self.rfind('/'));
}

// A private folder for certificates, configs and outputs, removed at the end.
class WorkDir {
public:
    WorkDir()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr ? tmp : "/tmp") + "/kelmosquitto-bench-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            fail("cannot make a work folder");
        }
        m_path = pattern;
    }
    ~WorkDir() { runToEnd({"/bin/rm", "-rf", m_path}, 60); }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

void runBench(const Arguments& args, bool isolated)
{
    Setup setup;
    setup.binDir = executableDir();
    setup.baselineDir = args.text("baseline");
    setup.messages = args.number("messages");
    setup.size = args.number("size");
    setup.rounds = args.number("rounds");
    setup.password = randomHex();
    if (setup.messages < 1 || setup.size < 1 || setup.rounds < 1) {
        fail("messages, size and rounds must be positive");
    }
    if (args.number("pin") != 0) {
        chooseCpus(setup);
    }
    const std::string sections = args.text("sections");
    auto wanted = [&](const char* name) { return sections.find(name) != std::string::npos; };
    const WorkDir workDir;
    setup.dir = workDir.path();

    utsname system{};
    uname(&system);
    std::printf("## Run\n\n- machine: %u cores, %s, %s memory, Linux %s\n"
                "- network: %s\n- CPUs: %s\n",
                std::thread::hardware_concurrency(), cpuModel().c_str(), memoryTotal().c_str(),
                system.release, isolated ? "private network namespace" : "host loopback",
                setup.brokerCpu < 0
                    ? "not pinned"
                    : ("broker on " + std::to_string(setup.brokerCpu) + ", contender on " +
                       std::to_string(setup.contenderCpu) + ", publisher on " +
                       std::to_string(setup.publisherCpu))
                          .c_str());
    std::fflush(stdout);

    const std::unique_ptr<Child> broker = startBroker(setup);
    if (wanted("receive")) {
        benchReceive(setup);
        std::fflush(stdout);
    }
    if (wanted("console")) {
        benchConsole(setup);
        std::fflush(stdout);
    }
    if (wanted("stop")) {
        benchStop(setup);
        std::fflush(stdout);
    }
    const long callgrindMessages = args.number("callgrind-messages");
    if (callgrindMessages > 0) {
        benchCallgrind(setup, callgrindMessages, args.text("callgrind-dir"));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Before any thread: the namespace must take the whole process.
    const testsupport::NetworkPlace place = testsupport::enterPrivateNetwork();
    ::signal(SIGPIPE, SIG_IGN);
    const Arguments args(argc, argv,
                         {{"messages", "200000"},
                          {"size", "64"},
                          {"rounds", "5"},
                          {"callgrind-messages", "0"},
                          {"callgrind-dir", ""},
                          {"baseline", ""},
                          {"pin", "1"},
                          {"sections", "receive,console,stop"}});
    if (place == testsupport::NetworkPlace::Unreachable) {
        std::fprintf(stderr, "bench: the loopback interface of the private network namespace "
                             "could not be brought up\n");
        return 1;
    }
    if (place == testsupport::NetworkPlace::Host) {
        std::fprintf(stderr, "bench: no private network namespace here; the broker uses the "
                             "host's 127.0.0.1:1883 and :1884, which must be free\n");
    }
    int status = 0;
    try {
        runBench(args, place == testsupport::NetworkPlace::Private);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench: %s\n", error.what());
        status = 1;
    }
    std::fflush(stdout);
    return status;
}
