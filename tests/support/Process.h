#pragma once

#include "LineLog.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

enum class StandardInput { Pipe, DevNull, Closed };
// ClosedPipe: a pipe whose reading end is closed before the child starts, so
// that every write to it fails with EPIPE (or raises SIGPIPE).
// DevFull: /dev/full, where every write fails with ENOSPC; out() stays empty.
enum class StandardOutput { Pipe, ClosedPipe, DevFull };

struct ProcessOptions {
    std::vector<std::string> argv;  // argv[0] is the program's path
    // Environment changes: a value sets the variable, none removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    StandardInput input = StandardInput::Pipe;
    StandardOutput output = StandardOutput::Pipe;
};

// A child process with its standard output and error read into line logs.
class Process {
public:
    explicit Process(ProcessOptions options);
    ~Process();  // kills the child if it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void write(const std::string& text);
    void closeInput();
    void signal(int number);

    // The exit status as waitpid reports it, or none if the child still runs.
    // Once the child has exited, its output has been read to the end (unless
    // a grandchild keeps the pipes open for more than two seconds).
    std::optional<int> waitExit(Clock::duration timeout);
    // Exit code of a normal exit; -1 for a signal or a child still running.
    int exitCode(Clock::duration timeout);

    pid_t pid() const { return m_pid; }
    const LineLog& out() const { return m_out; }  // empty with StandardOutput::ClosedPipe
    const LineLog& err() const { return m_err; }

private:
    pid_t m_pid = -1;
    int m_inputFd = -1;
    std::optional<int> m_status;
    LineLog m_out;
    LineLog m_err;
    std::thread m_outReader;
    std::thread m_errReader;
};

}  // namespace testsupport
