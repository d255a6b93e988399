#pragma once

#include "LineLog.h"

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// Descriptor: ProcessOptions::inputFd (or outputFd), for example one end of
// a pipe to another child; the caller keeps and closes its own copy.
enum class StandardInput { Pipe, DevNull, Closed, Descriptor };
// ClosedPipe: a pipe whose reading end is closed before the child starts, so
// that every write to it fails with EPIPE (or raises SIGPIPE).
// DevFull: /dev/full, where every write fails with ENOSPC; out() stays empty.
enum class StandardOutput { Pipe, ClosedPipe, DevNull, Descriptor, DevFull };

struct ProcessOptions {
    std::vector<std::string> argv;  // argv[0] is the program's path
    // Environment changes: a value sets the variable, none removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    StandardInput input = StandardInput::Pipe;
    StandardOutput output = StandardOutput::Pipe;
    int inputFd = -1;
    int outputFd = -1;
    int cpu = -1;  // pinned to this CPU when not negative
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
    // Resources the child used, as wait4 reports them once it has exited,
    // and when its exit was seen (within a fraction of a millisecond for a
    // quick exit).
    const rusage& usage() const { return m_usage; }
    Clock::time_point exitTime() const { return m_exitTime; }

    pid_t pid() const { return m_pid; }
    // Empty unless the output is StandardOutput::Pipe.
    const LineLog& out() const { return m_out; }
    const LineLog& err() const { return m_err; }

private:
    pid_t m_pid = -1;
    int m_inputFd = -1;
    std::optional<int> m_status;
    rusage m_usage{};
    Clock::time_point m_exitTime;
    LineLog m_out;
    LineLog m_err;
    std::thread m_outReader;
    std::thread m_errReader;
};

}  // namespace testsupport
