#pragma once

#include "BenchCommon.h"
#include "BenchSetup.h"
#include "Process.h"

#include <memory>
#include <string>

namespace bench {

enum class Console { Driver, MosquittoSub, BaselineDriver };

const char* consoleName(Console kind);

// mosquitto_sub reads options from $XDG_CONFIG_HOME/mosquitto_sub, one per
// line: the password goes there, in a file only we may read, not on its
// command line, where every user of the machine could see it. Returns that
// folder, for XDG_CONFIG_HOME.
std::string mosquittoSubConfigHome(const Setup& setup);

// One console contender on the TLS listener with the user name and
// password, subscribed to "test_topic", its standard output a pipe to a
// reader process (kelmosquitto-bench-reader) that counts and timestamps the
// lines: the contender writes to a pipe, as for a tester's terminal or tool.
class ConsoleContender {
public:
    // floodLines: the number of message lines to report the last of.
    // callgrindOut: run under callgrind into that file; empty: not.
    ConsoleContender(const Setup& setup, Console kind, long floodLines,
                     const std::string& callgrindOut = "");
    ~ConsoleContender();
    ConsoleContender(const ConsoleContender&) = delete;
    ConsoleContender& operator=(const ConsoleContender&) = delete;

    // Publishes warm-up messages until one comes out.
    void waitSubscribed();
    void pause();   // SIGSTOP: it reads nothing, the broker holds what comes
    void resume();  // SIGCONT
    // When the reader had the last message line.
    Clock::time_point waitLastLine(double timeoutSeconds);
    // Ends it (keys for the driver, SIGINT for mosquitto_sub), checks that
    // the reader counted exactly the flood's lines, and returns the seconds
    // from the stop to the exit.
    double finish();

    pid_t pid() const { return m_contender->pid(); }
    const rusage& usage() const { return m_contender->usage(); }

private:
    const Setup& m_setup;
    Console m_kind;
    long m_floodLines;
    std::unique_ptr<testsupport::Process> m_reader;
    std::unique_ptr<testsupport::Process> m_contender;
};

}  // namespace bench
