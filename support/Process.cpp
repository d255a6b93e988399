/*
 * Starts a child with posix_spawn, wires its standard streams as the options ask, and follows it
 * to its end. The constructor makes the pipes, spawns, closes the child's ends and starts a reader
 * thread for each stream to be logged. waitExit reaps the child and records its status, which
 * signal, exitCode and the destructor rely on.
 */
#include "Process.h"

#include "ChildIo.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

extern char** environ;

namespace testsupport {
namespace {

// Starts from the process's own environment and applies the options in order, so the last change
// to a name wins. Each entry is split at its first '=', so "A=b=c" sets A to "b=c"; an entry
// without '=' is dropped.
std::vector<std::string> buildEnvironment(const ProcessOptions& options)
{
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::size_t equals = text.find('=');
        if (equals != std::string::npos) {
            variables[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    for (const auto& [name, value] : options.environment) {
        if (value) {
            variables[name] = *value;
        } else {
            variables.erase(name);
        }
    }
    std::vector<std::string> result;
    for (const auto& [name, value] : variables) {
        result.push_back(name + "=" + value);
    }
    return result;
}

// Builds the null-terminated array that posix_spawn expects. The pointers lead into texts, which
// must outlive them and stay unchanged.
std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> result;
    for (std::string& text : texts) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

}  // namespace

Process::Process(ProcessOptions options)
{
    int outPipe[2];
    int errPipe[2];
    int inPipe[2] = {-1, -1};
    // Close-on-exec keeps these descriptors out of other children, whose copies would hold a pipe
    // open and delay its end of file. The dup2 actions below make copies without that flag for
    // this child.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 ||
        (options.input == StandardInput::Pipe && pipe2(inPipe, O_CLOEXEC) != 0)) {
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    }

    if (options.output != StandardOutput::Pipe) {
        close(outPipe[0]);  // before the child can write a byte
        outPipe[0] = -1;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    switch (options.input) {
    case StandardInput::Pipe:
        posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
        break;
    case StandardInput::DevNull:
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        break;
    case StandardInput::Closed:
        posix_spawn_file_actions_addclose(&actions, 0);
        break;
    case StandardInput::Descriptor:
        posix_spawn_file_actions_adddup2(&actions, options.inputFd, 0);
        break;
    }
    switch (options.output) {
    case StandardOutput::Pipe:
    case StandardOutput::ClosedPipe:
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
        break;
    case StandardOutput::DevNull:
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        break;
    case StandardOutput::Descriptor:
        posix_spawn_file_actions_adddup2(&actions, options.outputFd, 1);
        break;
    case StandardOutput::DevFull:
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
        break;
    }
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

    // Named copies, because the pointer arrays refer to their characters until posix_spawn
    // returns.
    std::vector<std::string> arguments = options.argv;
    std::vector<std::string> environment = buildEnvironment(options);
    std::vector<char*> argumentPointers = pointers(arguments);
    std::vector<char*> environmentPointers = pointers(environment);
    // The child starts with SIGPIPE at its default, as from a shell, although
    // the test process ignores it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    // The program is taken as a path, without a search of PATH. The error comes back as the return
    // value, not in errno.
    const int spawned = posix_spawn(&m_pid, arguments.at(0).c_str(), &actions, &attributes,
                                    argumentPointers.data(), environmentPointers.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its writing ends, or the readers would never see the end of the
    // output.
    close(outPipe[1]);
    close(errPipe[1]);
    if (inPipe[0] >= 0) {
        close(inPipe[0]);
    }
    // Stays -1 unless the input is a pipe, which turns write and closeInput into no-ops.
    m_inputFd = inPipe[1];
    // No reader thread runs yet and the destructor will not run after a throw here, so the
    // remaining ends are closed by hand.
    if (spawned != 0) {
        if (outPipe[0] >= 0) {
            close(outPipe[0]);
        }
        close(errPipe[0]);
        if (m_inputFd >= 0) {
            close(m_inputFd);
        }
        throw std::runtime_error("cannot start " + arguments.at(0) + ": " +
                                 std::strerror(spawned));
    }
    if (options.cpu >= 0) {
        // Right after the start: the child has done no real work yet.
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(options.cpu, &set);
        sched_setaffinity(m_pid, sizeof set, &set);
    }
    if (outPipe[0] >= 0) {
        // From here the reader thread owns the descriptor and closes it at the end of the output.
        m_outReader = std::thread(readIntoLog, outPipe[0], &m_out);
    } else {
        // With nothing to read, the log is ended at once, so that waits on it return without using
        // up their timeout.
        m_out.finish();
    }
    m_errReader = std::thread(readIntoLog, errPipe[0], &m_err);
}

Process::~Process()
{
    closeInput();
    // A zero timeout still checks the child once. Closing its input first gives a child that reads
    // it an end of file, but no time to react before the kill.
    if (!waitExit(0s)) {
        ::kill(m_pid, SIGKILL);
        waitExit(10s);
    }
    // The readers end when the last holder of the pipes has gone; with its
    // input closed, whatever the child started ends too.
    if (m_outReader.joinable()) {
        m_outReader.join();
    }
    // Joined before the members go, since the threads write into m_out and m_err.
    m_errReader.join();
}

// Blocks while the pipe is full and resumes after partial writes. Text is silently dropped when
// there is no input pipe or the write fails.
void Process::write(const std::string& text)
{
    if (m_inputFd < 0) {
        return;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(m_inputFd, text.data() + done, text.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // the child closed its input
        }
        done += static_cast<std::size_t>(wrote);
    }
}

void Process::closeInput()
{
    if (m_inputFd >= 0) {
        close(m_inputFd);
        // Marks the input as closed, so a second call cannot close a number that has since been
        // given to another file.
        m_inputFd = -1;
    }
}

void Process::signal(int number)
{
    // Once the child has been reaped, its pid may belong to another process, so nothing is sent.
    if (!m_status) {
        ::kill(m_pid, number);
    }
}

std::optional<int> Process::waitExit(Clock::duration timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    // Remembered before the wait, so that only the call that reaps the child sets the exit time;
    // later calls leave it alone.
    const bool running = !m_status;
    if (waitForChild(m_pid, m_status, timeout, &m_usage)) {
        if (running) {
            m_exitTime = Clock::now();
        }
        // Once the child is gone, let the readers take in the rest of its output.
        const Clock::duration left = std::max<Clock::duration>(deadline - Clock::now(), 2s);
        // Each log gets the rest of the timeout, but at least two seconds. With a timeout of 5 s,
        // an exit after 1 s leaves 4 s, and one after 4.5 s leaves 2 s, so the call can outlast
        // its timeout.
        m_out.waitFinished(left);
        m_err.waitFinished(left);
    }
    return m_status;
}

int Process::exitCode(Clock::duration timeout)
{
    const std::optional<int> status = waitExit(timeout);
    // The code is defined only for a normal exit, so a child ended by a signal is sorted out
    // before WEXITSTATUS.
    if (!status || !WIFEXITED(*status)) {
        return -1;
    }
    return WEXITSTATUS(*status);
}

}  // namespace testsupport
