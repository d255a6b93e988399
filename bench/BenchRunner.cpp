// Runs the benchmarks side by side against a private broker and prints a
// Markdown report. Contenders alternate A B, then B A, round by round, so
// that a change of load hits both alike and going first favours neither;
// the report gives medians and the median of the ratios of each round's pair.

#include "BenchBroker.h"
#include "BenchCommon.h"
#include "BenchSetup.h"
#include "CallgrindBench.h"
#include "ClientsBench.h"
#include "ConsoleBench.h"
#include "OutboxBench.h"
#include "OutcomeBench.h"
#include "RpcBench.h"
#include "PrivateNetwork.h"
#include "ReceiveBench.h"
#include "StopBench.h"
#include "TlsContender.h"
#include "TlsDrainBench.h"

#include <sched.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace bench;

namespace {

// Turns 12 random bytes into 24 hexadecimal digits, which runBench takes as the password of this
// run. Hexadecimal keeps it free of characters that would need quoting in a file or an argument.
std::string randomHex()
{
    unsigned char bytes[12];
    std::ifstream random("/dev/urandom", std::ios::binary);
    random.read(reinterpret_cast<char*>(bytes), sizeof bytes);
    std::string text;
    for (const unsigned char byte : bytes) {
        // Two digits and the terminating null; the leading zero keeps each byte at two digits, so
        // 10 becomes "0a".
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

// Takes the first "model name" line, as the file repeats it for each processor. The text starts
// two characters after the colon, past the space. Systems whose file has no such line give
// "unknown".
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

// Relies on the total being the first entry of the file: one word for the name, then the number in
// kilobytes. 16777216 kB divided by 1024 twice prints as "16.0 GiB".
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

// The last four CPUs this process may use, if it may use at least five.
void chooseCpus(Setup& setup)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // With fewer than five CPUs, taking four would leave none for the runner and everything else,
    // so the setup stays untouched; printMachine reads a negative brokerCpu as "not pinned".
    if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 5) {
        return;
    }
    std::vector<int> cpus;
    // Walks down from the highest number and skips CPUs outside the mask. With 0 to 7 allowed, the
    // broker gets 7, the contender 6, the publisher 5 and the reader 4.
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && cpus.size() < 4; --cpu) {
        if (CPU_ISSET(cpu, &set)) {
            cpus.push_back(cpu);
        }
    }
    setup.brokerCpu = cpus[0];
    setup.contenderCpu = cpus[1];
    setup.publisherCpu = cpus[2];
    setup.readerCpu = cpus[3];
}

// The folder of the running program, whatever the current directory is, so that the other bench
// programs can be found beside it. For /opt/bench/runner it gives /opt/bench.
std::string executableDir()
{
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        fail("cannot find the bench programs");
    }
    // readlink writes no terminating null, so the string is built from the returned length.
    const std::string self(path, static_cast<std::size_t>(length));
    return self.substr(0, self.rfind('/'));
}

// A private folder for certificates, configs and profiles, removed at the end.
class WorkDir {
public:
    WorkDir()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr ? tmp : "/tmp") + "/kelmosquitto-bench-XXXXXX";
        // mkdtemp replaces the six X in place with a unique ending and makes the folder for this
        // user alone, so the pattern holds the real path afterwards.
        if (mkdtemp(pattern.data()) == nullptr) {
            fail("cannot make a work folder");
        }
        m_path = pattern;
    }
    // Removes the folder with everything in it through a child process, and waits up to 60 seconds
    // for that. It also runs when an exception leaves runBench.
    ~WorkDir()
    {
        testsupport::ProcessOptions options;
        options.argv = {"/bin/rm", "-rf", m_path};
        options.input = testsupport::StandardInput::DevNull;
        testsupport::Process remove(options);
        remove.waitExit(std::chrono::seconds(60));
    }
    // A copy would remove the same folder a second time, perhaps while the first owner still uses
    // it.
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// Makes dir and the folders above it where missing.
void makeFolders(const std::string& dir)
{
    // The search starts at the second character, so that the leading slash of an absolute path
    // gives no empty part. "/a/b" makes "/a", then, with no slash left, the whole path, and
    // returns. A folder that exists already is no failure.
    for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
        const std::string part = dir.substr(0, slash);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            fail("cannot make the folder " + part);
        }
        if (slash == std::string::npos) {
            return;
        }
    }
}

// Prints the report's head with the conditions the figures depend on. The strings made within the
// call live until printf returns, so their c_str() pointers stay valid. Three load averages such
// as "0.52 0.58 0.59" fill the 14 characters exactly.
void printMachine(const Setup& setup, bool isolated)
{
    utsname system{};
    uname(&system);
    std::printf("## Run\n\n- machine: %u cores, %s, %s memory, Linux %s\n"
                "- network: %s\n- CPUs: %s\n- load average at the start: %s\n",
                std::thread::hardware_concurrency(), cpuModel().c_str(), memoryTotal().c_str(),
                system.release, isolated ? "private network namespace" : "host loopback",
                setup.brokerCpu < 0
                    ? "not pinned"
                    : ("broker on " + std::to_string(setup.brokerCpu) + ", contender on " +
                       std::to_string(setup.contenderCpu) + ", publisher on " +
                       std::to_string(setup.publisherCpu) + ", reader on " +
                       std::to_string(setup.readerCpu) +
                       " (pinned, not reserved: other work on the machine may run there)")
                          .c_str(),
                readFile("/proc/loadavg").substr(0, 14).c_str());
    std::fflush(stdout);
}

// The receivers of the TLS drain section, raw first: it is the reference.
// Paho C++ is left out, with a line that says so, where it was not built.
std::vector<int> tlsContenders(const std::string& list)
{
    const TlsKind kinds[] = {TlsKind::RawForever, TlsKind::WrapperForever,
                             TlsKind::WrapperDraining, TlsKind::MosquittoSub, TlsKind::Paho,
                             TlsKind::RawReadAhead};
    // The reference is put in front whether the list names it or not, and the loop skips its key.
    // Both "paho" and "paho,raw" thus give raw, then Paho, where Paho is built in.
    std::vector<int> chosen = {static_cast<int>(TlsKind::RawForever)};
    // The added comma ends the last key like the others. The loop's step erases the key and its
    // comma, also after the continue below, so the list shrinks until no comma is left.
    std::string rest = list + ",";
    for (std::size_t comma; (comma = rest.find(',')) != std::string::npos;
         rest.erase(0, comma + 1)) {
        const std::string key = rest.substr(0, comma);
        const TlsKind* kind = std::find_if(std::begin(kinds), std::end(kinds),
                                           [&](TlsKind k) { return key == tlsKey(k); });
        if (kind == std::end(kinds)) {
            fail("--tls-contenders takes raw, wrapper, draining, sub, paho and readahead, not " +
                 key);
        }
        if (*kind == TlsKind::Paho && !KELMOSQUITTO_BENCH_HAVE_PAHO) {
            std::printf("- Paho C++ (libpaho-mqttpp-dev) is not in this build (not found, or "
                        "a sanitized build): the TLS drain section runs without it\n");
            continue;
        }
        if (*kind != TlsKind::RawForever) {
            chosen.push_back(static_cast<int>(*kind));
        }
    }
    return chosen;
}

// Splits at the commas: "1000,5000" reads 1000 from position 0, then 5000 from position 5, where
// no comma follows and the end is reached. Text that does not start with a number reads as 0 and
// fails. An empty text gives an empty list and no failure.
std::vector<long> clientCounts(const std::string& text)
{
    std::vector<long> counts;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find(',', start);
        const long count = std::strtol(text.substr(start, end - start).c_str(), nullptr, 10);
        if (count < 1) {
            fail("--clients takes counts of clients, split by commas");
        }
        counts.push_back(count);
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return counts;
}

// Reads and checks the settings before it makes the work folder or starts the broker, so that a
// bad argument costs no measuring time. Then it prints the machine, runs the wanted sections one
// after the other, and last the callgrind part.
void runBench(const Arguments& args, bool isolated)
{
    Setup setup;
    setup.binDir = executableDir();
    setup.baselineDir = args.text("baseline");
    setup.messages = args.number("messages");
    setup.size = args.number("size");
    setup.rounds = args.number("rounds");
    setup.largeMessages = args.number("large-messages");
    setup.largeSize = args.number("large-size");
    setup.memorySize = args.number("memory-size");
    setup.pacedMilliseconds = args.number("paced-ms");
    setup.latencyCycles = args.number("latency-cycles");
    setup.latencyBurst = args.number("latency-burst");
    setup.latencyPauseMilliseconds = args.number("latency-pause-ms");
    setup.chartPath = args.text("chart");
    setup.clientCounts = clientCounts(args.text("clients"));
    setup.clientsIdleSeconds = args.number("clients-idle-seconds");
    setup.clientsPublishSeconds = args.number("clients-publish-seconds");
    setup.rpcSerial = args.number("rpc-serial");
    setup.rpcFlood = args.number("rpc-flood");
    setup.rpcRounds = args.number("rpc-rounds");
    setup.tlsContenders = tlsContenders(args.text("tls-contenders"));
    setup.password = randomHex();
    if (setup.messages < 1 || setup.size < 1 || setup.rounds < 1 || setup.largeMessages < 1 ||
        setup.largeSize < 1 || setup.memorySize < 1 || setup.pacedMilliseconds < 1 ||
        setup.latencyCycles < 1 || setup.latencyBurst < 1 || setup.latencyPauseMilliseconds < 1 ||
        setup.rpcSerial < 1 || setup.rpcFlood < 1 || setup.rpcRounds < 1) {
        fail("counts, sizes, rounds and times must be positive");
    }
    if (args.number("pin") != 0) {
        chooseCpus(setup);
    }
    const std::string sections = args.text("sections");
    // A plain substring search in the list, which works because no section name is contained in
    // another. A new section's name must keep to that.
    auto wanted = [&](const char* name) { return sections.find(name) != std::string::npos; };
    const WorkDir workDir;
    setup.dir = workDir.path();
    const long callgrindMessages = args.number("callgrind-messages");
    std::string callgrindDir = args.text("callgrind-dir");
    if (callgrindMessages > 0 && !callgrindDir.empty()) {
        makeFolders(callgrindDir);  // now, not after the timed sections
    }
    // Without a folder of their own, the profiles go to the work folder and vanish with it at the
    // end of the run.
    if (callgrindDir.empty()) {
        callgrindDir = setup.dir;
    }

    printMachine(setup, isolated);
    // Declared after workDir and so destroyed before it: the broker's process object is gone by
    // the time its folder is removed. The log pointer set below is valid only as long as this
    // object lives.
    const std::unique_ptr<testsupport::Process> broker = startBroker(setup);
    setup.brokerLog = &broker->err();
    // The sections run in the order of this table, not in the order the argument names them. Each
    // step gets the same setup, which it cannot change.
    const std::pair<const char*, void (*)(const Setup&)> steps[] = {
        {"receive", benchReceive},       {"console", benchConsoleFlood},
        {"stop", benchStop},             {"large", benchConsoleLarge},
        {"memory", benchConsoleMemory},  {"paced", benchConsolePaced},
        {"tls-drain", benchTlsDrain},    {"outcomes", benchOutcomes},
        {"outbox", benchOutbox},         {"rpc", benchRpc},
        {"clients", benchClients}};
    for (const auto& [name, step] : steps) {
        if (wanted(name)) {
            step(setup);
            // Puts a finished section out at once, so that a report written to a file or pipe
            // keeps it if a later section breaks off.
            std::fflush(stdout);
        }
    }
    // Its counts belong to the receive and console sections.
    if (callgrindMessages > 0 && (wanted("receive") || wanted("console"))) {
        benchCallgrind(setup, callgrindMessages, callgrindDir);
    }
}

// First tries to lift both limits to 65536, which takes privilege when the hard limit is lower.
// Otherwise it raises only the soft limit, as far as the hard one allows.
void raiseDescriptorLimit()
{
    constexpr rlim_t kWanted = 65536;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < kWanted) {
        rlimit raised{kWanted, kWanted};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            return;
        }
    }
    // Never lowers the soft limit: with a hard limit of 524288, a soft limit of 1024 becomes
    // 65536, while one of 100000 stays. If the hard limit is 4096 and could not be lifted, the
    // result is 4096.
    limit.rlim_cur = std::max(limit.rlim_cur, std::min(limit.rlim_max, kWanted));
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv)
{
    // Thousands of clients, and the broker's side of them: the limit is
    // raised for this process and its children alone, before the namespace
    // takes the privilege to raise it.
    raiseDescriptorLimit();
    // Before any thread: the namespace must take the whole process.
    const testsupport::NetworkPlace place = testsupport::enterPrivateNetwork();
    ::signal(SIGPIPE, SIG_IGN);
    const Arguments args(argc, argv,
                         {{"messages", "100000"},
                          {"size", "64"},
                          {"rounds", "5"},
                          {"large-messages", "2000"},
                          {"large-size", "65536"},
                          {"memory-size", "20971520"},
                          {"paced-ms", "2000"},
                          {"callgrind-messages", "0"},
                          {"callgrind-dir", ""},
                          {"baseline", ""},
                          {"pin", "1"},
                          {"latency-cycles", "4"},
                          {"latency-burst", "100"},
                          {"latency-pause-ms", "500"},
                          {"tls-contenders", "raw,wrapper,draining,sub,paho,readahead"},
                          {"chart", ""},
                          {"clients", "1000,5000"},
                          {"clients-idle-seconds", "5"},
                          {"clients-publish-seconds", "5"},
                          {"rpc-serial", "1000"},
                          {"rpc-flood", "10000"},
                          {"rpc-rounds", "3"},
                          {"sections",
                           "receive,console,stop,large,memory,paced,tls-drain,outcomes,outbox,rpc,"
                           "clients"}});
    // Only a namespace whose loopback stays down ends the run, as no client could reach the broker
    // there. Without a namespace the benchmark goes on at the host's loopback, and the report's
    // network line says so.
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
        // By the time the handler below prints the error, leaving runBench has already destroyed
        // the broker's process object and removed the work folder.
        runBench(args, place == testsupport::NetworkPlace::Private);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench: %s\n", error.what());
        status = 1;
    }
    std::fflush(stdout);
    return status;
}
