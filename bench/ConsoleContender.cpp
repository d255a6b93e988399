/*
 * Starts a console subscriber with its output piped into a counting reader process and steers the
 * pair through one run. The calls go in order: waitSubscribed, pause and resume if a queue is to
 * build up, waitLastLine, then finish. Results come back through the reader's own output, as a
 * line starting "last " with a time stamp and one starting "end " with the line count. The
 * password reaches a driver through its environment and mosquitto_sub through a configuration
 * file.
 */
#include "ConsoleContender.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>

namespace bench {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> callgrindPrefix(const std::string& outFile)
{
    // An empty prefix leaves the contender itself as argv[0]; otherwise valgrind is the program
    // started and the contender's command line follows as its arguments.
    if (outFile.empty()) {
        return {};
    }
    return {KELMOSQUITTO_BENCH_VALGRIND, "--tool=callgrind", "--callgrind-out-file=" + outFile};
}

}  // namespace

// mosquitto_sub reads options from $XDG_CONFIG_HOME/mosquitto_sub, one per
// line: the password goes there, in a file only we may read, not on its
// command line, where every user of the machine could see it.
std::string mosquittoSubConfigHome(const Setup& setup)
{
    const std::string home = setup.file("mosquitto_sub-config");
    // The folder depends only on the setup, so a later contender finds it already there; that is
    // no error, and the file in it is written again.
    if (mkdir(home.c_str(), 0700) != 0 && errno != EEXIST) {
        fail("cannot make " + home);
    }
    writePrivateFile(home + "/mosquitto_sub", "-P " + setup.password + "\n");
    return home;
}

const char* consoleName(Console kind)
{
    switch (kind) {
    case Console::Driver:
        return "kelmosquitto-driver subscribe";
    case Console::MosquittoSub:
        return "mosquitto_sub -v";
    // Stands for BaselineDriver and also gives every path a return value.
    default:
        return "the baseline's kelmosquitto-driver subscribe";
    }
}

ConsoleContender::ConsoleContender(const Setup& setup, Console kind, long floodLines,
                                   const std::string& callgrindOut)
    : m_setup(setup), m_kind(kind), m_floodLines(floodLines)
{
    testsupport::ProcessOptions reader;
    // The reader is told how many message lines to expect; finish() later compares its count with
    // the same number.
    reader.argv = {setup.program("kelmosquitto-bench-reader"), "--messages",
                   std::to_string(floodLines)};
    reader.cpu = setup.readerCpu;

    testsupport::ProcessOptions options;
    options.argv = callgrindPrefix(callgrindOut);
    if (kind != Console::MosquittoSub) {
        // Both drivers take the same arguments and environment, so only the path of the program
        // sets them apart.
        options.argv.push_back(kind == Console::Driver
                                   ? std::string(KELMOSQUITTO_BENCH_DRIVER)
                                   : setup.baselineDir + "/kelmosquitto-driver");
        options.argv.push_back("subscribe");
        options.environment = {{"KELMOSQUITTO_CAFILE", setup.file("ca.crt")},
                               {"KELMOSQUITTO_PASSWORD", setup.password},
                               {"KELMOSQUITTO_USERNAME", std::string(kUser)}};
    } else {
        options.argv.insert(options.argv.end(),
                            {KELMOSQUITTO_BENCH_MOSQUITTO_SUB, "-h", "127.0.0.1", "-p",
                             std::to_string(kTlsPort), "--cafile", setup.file("ca.crt"),
                             "--insecure", "-u", kUser, "-t", "test_topic", "-q", "1", "-v"});
        options.environment = {{"XDG_CONFIG_HOME", mosquittoSubConfigHome(setup)}};
        // finish() ends mosquitto_sub with a signal, so it needs no input. The drivers keep the
        // default input, because finish() writes keys to it.
        options.input = testsupport::StandardInput::DevNull;
    }
    options.cpu = setup.contenderCpu;
    PipedProcesses processes = startPiped(reader, options);
    m_reader = std::move(processes.reader);
    m_contender = std::move(processes.writer);
}

ConsoleContender::~ConsoleContender()
{
    // The contender goes first, so that it is not left writing to a pipe whose reader has gone.
    m_contender.reset();
    m_reader.reset();
}

void ConsoleContender::waitSubscribed()
{
    // Messages published before the subscription exists would not reach the contender, so the
    // flood must wait for this.
    if (!waitForWarmup(m_setup, "test_topic", m_reader->out(), 100)) {
        fail(std::string(consoleName(m_kind)) + " did not subscribe: " + m_contender->err().text());
    }
}

void ConsoleContender::pause()
{
    // SIGSTOP cannot be caught or ignored, so it works on each contender alike without its help.
    m_contender->signal(SIGSTOP);
}

void ConsoleContender::resume()
{
    m_contender->signal(SIGCONT);
}

Clock::time_point ConsoleContender::waitLastLine(double timeoutSeconds)
{
    const auto line = m_reader->out().waitFor(
        "^last ", std::chrono::duration_cast<Clock::duration>(
                      std::chrono::duration<double>(timeoutSeconds)));
    if (!line) {
        fail(std::string(consoleName(m_kind)) + " did not print the last message");
    }
    const std::string text = m_reader->out().texts().at(*line);
    // Skips the five characters of "last ": "last 123456789" gives 123456789 ns since the clock's
    // epoch. Callers subtract a Clock::now() of this process, so the reader has to stamp with the
    // same clock.
    const long long nanoseconds = std::strtoll(text.c_str() + 5, nullptr, 10);
    return Clock::time_point(std::chrono::nanoseconds(nanoseconds));
}

double ConsoleContender::finish()
{
    // Taken before the keys or the signal are sent, so the whole shutdown is in the returned time.
    const Clock::time_point stop = Clock::now();
    if (m_kind != Console::MosquittoSub) {
        m_contender->write("\n\n");  // stop the client, then end; the pause meets end of input
        m_contender->closeInput();
    } else {
        m_contender->signal(SIGINT);
    }
    if (!m_contender->waitExit(120s)) {
        fail(std::string(consoleName(m_kind)) + " did not exit");
    }
    // Uses the recorded exit time, not the present, so the wait's own delay stays out.
    const double seconds = std::chrono::duration<double>(m_contender->exitTime() - stop).count();
    const auto end = m_reader->out().waitFor("^end ", 60s);
    // Let it end by itself: a kill could come while a sanitizer checks it.
    m_reader->waitExit(10s);
    // The space at the end makes the match exact: without it, an expected count of 10 would also
    // accept "end lines=100".
    const std::string expected = "end lines=" + std::to_string(m_floodLines) + " ";
    if (!end || m_reader->out().texts().at(*end).rfind(expected, 0) != 0) {
        fail(std::string(consoleName(m_kind)) + " printed other than " +
             std::to_string(m_floodLines) + " message lines: " +
             (end ? m_reader->out().texts().at(*end) : std::string("no end")));
    }
    return seconds;
}

}  // namespace bench
