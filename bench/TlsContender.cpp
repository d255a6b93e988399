/*
 * Runs one subscriber process over TLS and follows it through the lines it prints. The project's
 * own subscribers report on their standard output themselves; mosquitto_sub is piped into a reader
 * process that reports for it, and reports() hides that difference. A caller constructs the
 * contender, calls waitReady before publishing, waits for the last message, the stamps or the
 * close, and calls finish to check the count. Failures and timeouts end in fail with the
 * contender's name.
 */
#include "TlsContender.h"

#include "ConsoleContender.h"
#include "ProcessUsage.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace bench {
namespace {

using namespace std::chrono_literals;

// Timeouts come in as seconds in a double, and the cast cuts them to whole ticks of Clock.
Clock::duration toDuration(double seconds)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// A client id and topic per run: the sessions of earlier runs stay on the
// broker, and must never take in this run's messages.
std::string nextName()
{
    // The pid tells apart processes of the benchmark and the counter the runs within one, as in
    // "4321-1" and "4321-2".
    static long s_nRuns = 0;
    return std::to_string(getpid()) + "-" + std::to_string(++s_nRuns);
}

// Reads from a given offset up to the first character that is not a digit, so fields further along
// the line do no harm.
long long numberAfter(const std::string& text, std::size_t at)
{
    return std::strtoll(text.c_str() + at, nullptr, 10);
}

}  // namespace

const char* tlsName(TlsKind kind)
{
    switch (kind) {
    case TlsKind::RawForever:
        return "raw libmosquitto, mosquitto_loop_forever";
    case TlsKind::WrapperForever:
        return "KelMosquitto, mosquitto_loop_forever";
    case TlsKind::WrapperDraining:
        return "KelMosquitto, DrainingLoop";
    case TlsKind::RawReadAhead:
        return "raw, read-ahead, mosquitto_loop_forever";
    case TlsKind::Paho:
        return "Paho C++ 1.2, message callback";
    default:
        return "mosquitto_sub -q 1";
    }
}

const char* tlsKey(TlsKind kind)
{
    switch (kind) {
    case TlsKind::RawForever:
        return "raw";
    case TlsKind::WrapperForever:
        return "wrapper";
    case TlsKind::WrapperDraining:
        return "draining";
    case TlsKind::RawReadAhead:
        return "readahead";
    case TlsKind::Paho:
        return "paho";
    default:
        return "sub";
    }
}

// Three command lines are possible: the Paho subscriber, the project's TLS subscriber with options
// for its four kinds, and mosquitto_sub with a reader. The first two branches return early and
// leave m_reader null, which reports() and the destructor rely on. The constructor does not wait
// for the subscription; waitReady does.
TlsContender::TlsContender(const Setup& setup, TlsKind kind, long expected, bool stamp,
                           bool endAtLast)
    : m_setup(setup), m_kind(kind), m_nExpected(expected), m_bEndAtLast(endAtLast)
{
    const std::string name = nextName();
    m_strTopic = "bench/tls/" + name;
    m_strId = "bench-tls-" + name;
    const std::string& id = m_strId;
    const std::string endAtLastArgument = endAtLast ? "1" : "0";
    testsupport::ProcessOptions options;
    options.cpu = setup.contenderCpu;
    const std::string passwordFile = setup.file("tls-password");
    if (kind == TlsKind::Paho) {
        // The password goes to the subscriber by file name, so it does not show in the process's
        // argument list.
        writePrivateFile(passwordFile, setup.password + "\n");
        options.argv = {setup.program("kelmosquitto-bench-paho-subscriber"), "--port",
                        std::to_string(setup.tlsPort), "--cafile", setup.file("ca.crt"),
                        "--user", kUser, "--password-file", passwordFile, "--id", id,
                        "--topic", m_strTopic, "--messages", std::to_string(expected),
                        "--end-at-last", endAtLastArgument};
        m_contender = std::make_unique<testsupport::Process>(options);
        return;
    }
    if (kind != TlsKind::MosquittoSub) {
        writePrivateFile(passwordFile, setup.password + "\n");
        // Two of the four kinds use the raw client; the other two use the wrapper and differ in
        // the loop alone.
        const bool raw = kind == TlsKind::RawForever || kind == TlsKind::RawReadAhead;
        // Its keep-alive bounds how long a message can wait in the TLS buffer.
        const bool readAhead = kind == TlsKind::RawReadAhead;
        options.argv = {setup.program("kelmosquitto-bench-tls-subscriber"),
                        "--client", raw ? "raw" : "wrapper",
                        "--read-ahead", readAhead ? "1" : "0",
                        "--keepalive", readAhead ? "5" : "60",
                        "--loop", kind == TlsKind::WrapperDraining ? "draining" : "forever",
                        "--port", std::to_string(setup.tlsPort), "--cafile", setup.file("ca.crt"),
                        "--user", kUser, "--password-file", passwordFile, "--id", id,
                        "--topic", m_strTopic, "--messages", std::to_string(expected),
                        "--end-at-last", endAtLastArgument};
        m_contender = std::make_unique<testsupport::Process>(options);
        return;
    }
    // With -c and a fixed id the broker keeps the session after a disconnect, and -q 1 lets it
    // queue messages for it meanwhile. The same arguments serve the session run and the measured
    // run, so both mean the same session.
    const std::vector<std::string> subscriber = {
        KELMOSQUITTO_BENCH_MOSQUITTO_SUB, "-h", "127.0.0.1", "-p", std::to_string(setup.tlsPort),
        "--cafile", setup.file("ca.crt"), "-u", kUser, "-i", id, "-c", "-q", "1", "-t",
        m_strTopic};
    if (endAtLast) {
        // The session and its subscription first (-E: exit once subscribed),
        // so that the one warmup published later is queued for it whatever
        // the moment, and -C can count it.
        testsupport::ProcessOptions session;
        session.argv = subscriber;
        session.argv.push_back("-E");
        session.environment = {{"XDG_CONFIG_HOME", mosquittoSubConfigHome(setup)}};
        session.input = testsupport::StandardInput::DevNull;
        // This process must have exited before the measured one starts: both use the same client
        // id, and a broker drops the older connection when an id connects again.
        testsupport::Process made(session);
        if (made.exitCode(30s) != 0) {
            fail("mosquitto_sub could not make its session: " + made.err().text());
        }
    }
    testsupport::ProcessOptions reader;
    reader.argv = {setup.program("kelmosquitto-bench-reader"), "--messages",
                   std::to_string(expected), "--stamp", stamp ? "1" : "0"};
    reader.cpu = setup.readerCpu;
    options.argv = subscriber;
    if (endAtLast) {
        // The one extra is the warmup message, which -C counts too: for 1000 expected messages
        // mosquitto_sub leaves after 1001.
        options.argv.insert(options.argv.end(), {"-C", std::to_string(expected + 1)});
    }
    options.environment = {{"XDG_CONFIG_HOME", mosquittoSubConfigHome(setup)}};
    options.input = testsupport::StandardInput::DevNull;
    // Reader and contender are started together, with the reader on its own CPU setting so that
    // its work can be kept apart from the contender's.
    PipedProcesses processes = startPiped(reader, options);
    m_reader = std::move(processes.reader);
    m_contender = std::move(processes.writer);
}

TlsContender::~TlsContender()
{
    // The writing end of the pipe goes first, so mosquitto_sub is not left printing into a pipe
    // whose reader is gone.
    m_contender.reset();
    m_reader.reset();
}

// The process whose output carries the "last" and "stamp" lines: the reader if there is one,
// otherwise the contender itself.
const testsupport::LineLog& TlsContender::reports() const
{
    return m_reader ? m_reader->out() : m_contender->out();
}

// Messages published before this returns may miss the subscription. The project's subscribers
// print "ready", while mosquitto_sub is known to be connected once a warmup message has come
// through to the reader.
void TlsContender::waitReady()
{
    if (m_kind != TlsKind::MosquittoSub) {
        if (!m_contender->out().waitFor("^ready$", 30s)) {
            fail(std::string(tlsName(m_kind)) + " did not subscribe: " + m_contender->err().text());
        }
        return;
    }
    if (m_bEndAtLast) {
        // Exactly one warmup may be sent here. A second would take a place in the -C count, and
        // mosquitto_sub would leave one message early.
        publish(m_setup, m_strTopic, 1, 0, "warmup", 0, 1);
        if (!m_reader->out().waitFor("^warmup ", 30s)) {
            fail(std::string(tlsName(m_kind)) + " did not connect: " + m_contender->err().text());
        }
        return;
    }
    // No -C is set in this case, so the number of warmup messages does not matter to when
    // mosquitto_sub exits.
    if (!waitForWarmup(m_setup, m_strTopic, m_reader->out(), 60)) {
        fail(std::string(tlsName(m_kind)) + " did not subscribe: " + m_contender->err().text());
    }
}

void TlsContender::pause()
{
    // SIGSTOP cannot be caught or ignored, so the contender stops whatever it is doing. The
    // reader, if there is one, runs on. Each pause needs a resume before the contender can report
    // or exit.
    m_contender->signal(SIGSTOP);
}

void TlsContender::resume()
{
    m_contender->signal(SIGCONT);
}

Clock::time_point TlsContender::waitLast(double timeoutSeconds)
{
    const auto line = reports().waitFor("^last ", toDuration(timeoutSeconds));
    if (!line) {
        fail(std::string(tlsName(m_kind)) + " did not receive its last message: " +
             m_contender->err().text());
    }
    // 5 skips "last ". The number is taken as nanoseconds on Clock, so it can be set against time
    // points from this process.
    return Clock::time_point(std::chrono::nanoseconds(numberAfter(reports().texts().at(*line), 5)));
}

// Waits until count stamps are there, then turns each stamp line found so far into its head and
// its latency in seconds.
std::vector<Arrival> TlsContender::waitArrivals(std::size_t count, double timeoutSeconds)
{
    if (!reports().waitForCount("^stamp ", count, toDuration(timeoutSeconds))) {
        fail(std::string(tlsName(m_kind)) + " missed marked messages of the latency case");
    }
    std::vector<Arrival> arrivals;
    for (const testsupport::Line& line : reports().matching("^stamp ")) {
        // "stamp ARRIVAL HEAD PUBLISHED xxx"
        const std::size_t head = line.text.find(' ', 6);
        const std::size_t published = line.text.find(' ', head + 1);
        if (head == std::string::npos || published == std::string::npos) {
            fail("a malformed stamp: " + line.text);
        }
        const long long arrival = numberAfter(line.text, 6);
        const long long sent = numberAfter(line.text, published + 1);
        arrivals.push_back({line.text.substr(head + 1, published - head - 1),
                            static_cast<double>(arrival - sent) / 1e9});
    }
    return arrivals;
}

// The project's subscribers print the time of their close; for mosquitto_sub the exit of the
// process stands in for it. The timeout applies to each of the two waits, so the call can take
// twice as long.
Clock::time_point TlsContender::waitClosed(double timeoutSeconds, double& cpu)
{
    Clock::time_point closed;
    if (m_kind != TlsKind::MosquittoSub) {
        const auto line = m_contender->out().waitFor("^closed ", toDuration(timeoutSeconds));
        if (!line) {
            fail(std::string(tlsName(m_kind)) + " did not close: " + m_contender->err().text());
        }
        closed = Clock::time_point(
            std::chrono::nanoseconds(numberAfter(m_contender->out().texts().at(*line), 7)));
    }
    if (!m_contender->waitExit(toDuration(timeoutSeconds))) {
        fail(std::string(tlsName(m_kind)) + " did not exit after its close");
    }
    // Usage is complete only once the process has exited, hence after waitExit. It covers the
    // contender alone, not the reader.
    cpu = cpuSeconds(m_contender->usage());
    return m_kind == TlsKind::MosquittoSub ? m_contender->exitTime() : closed;
}

// Ends the run and checks that exactly the expected number of messages came, so that lost and
// duplicate messages both fail it.
void TlsContender::finish()
{
    std::string end;
    if (m_kind != TlsKind::MosquittoSub) {
        // The input is closed before the wait for the exit, so that a subscriber reading from it
        // sees its end.
        m_contender->closeInput();
        if (m_contender->exitCode(60s) != 0) {
            fail(std::string(tlsName(m_kind)) + " failed: " + m_contender->err().text());
        }
        const auto line = m_contender->out().waitFor("^end ", 10s);
        end = line ? m_contender->out().texts().at(*line) : "no end";
        if (end != "end count=" + std::to_string(m_nExpected)) {
            fail(std::string(tlsName(m_kind)) + " received other than " +
                 std::to_string(m_nExpected) + " messages: " + end);
        }
        return;
    }
    // With the -C count mosquitto_sub leaves by itself; otherwise it would run on until this
    // signal.
    if (!m_bEndAtLast) {
        m_contender->signal(SIGINT);
    }
    if (!m_contender->waitExit(60s)) {
        fail(std::string(tlsName(m_kind)) + " did not exit");
    }
    // The contender's exit closes its end of the pipe, so the reader gets to the end of its input
    // and its totals are final.
    const auto line = m_reader->out().waitFor("^end ", 60s);
    m_reader->waitExit(10s);
    end = line ? m_reader->out().texts().at(*line) : "no end";
    // The blank after the number matters in this prefix match: without it, 100 expected lines
    // would also accept "end lines=1000".
    if (end.rfind("end lines=" + std::to_string(m_nExpected) + " ", 0) != 0) {
        fail(std::string(tlsName(m_kind)) + " printed other than " +
             std::to_string(m_nExpected) + " message lines: " + end);
    }
}

}  // namespace bench
