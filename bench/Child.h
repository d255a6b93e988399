#pragma once

#include "BenchCommon.h"

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct ChildOptions {
    std::vector<std::string> argv;  // argv[0] is a path
    std::vector<std::pair<std::string, std::string>> environment;
    bool inputPipe = false;   // otherwise /dev/null
    bool outputPipe = false;  // otherwise outputFile, or /dev/null when that is empty
    std::string outputFile;
    std::string errorFile;    // standard error; /dev/null when empty
    int cpu = -1;             // pinned to this CPU when not negative
};

// What wait4 reports for a child that has ended.
struct ChildExit {
    int status = 0;
    rusage usage{};
    Clock::time_point when;

    bool succeeded() const;
    double cpuSeconds() const;
    double peakRssMiB() const;
};

// A child process; the destructor kills and reaps one that still runs.
class Child {
public:
    explicit Child(const ChildOptions& options);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void write(const std::string& text);
    void closeInput();
    void signal(int number);
    // One line of standard output without its newline; none on timeout or end.
    std::optional<std::string> readLine(double timeoutSeconds);
    // Polls every 100 microseconds, so `when` is that close to the exit.
    std::optional<ChildExit> wait(double timeoutSeconds);

    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_inputFd = -1;
    int m_outputFd = -1;
    std::string m_pending;
};

// Runs a program to its end; false if it fails or takes longer than timeout.
bool runToEnd(const ChildOptions& options, double timeoutSeconds);
bool runToEnd(std::vector<std::string> argv, double timeoutSeconds);

std::string readFile(const std::string& path);

}  // namespace bench
