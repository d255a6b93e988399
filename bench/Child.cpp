/*
 * Starts a program with fork and execv, ties its standard streams to pipes, files or /dev/null,
 * and collects exit status and resource usage with wait4. A Child owns the process id and the
 * parent's pipe ends; -1 marks one that is gone, and the methods check for it before they act. A
 * caller may write and read lines while the program runs and then wait for it. What has not been
 * reaped by then is killed by the destructor, which runToEnd relies on for its timeout.
 */
#include "Child.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace bench {

namespace {

int openOrDie(const std::string& path, int flags)
{
    // The mode 0600 matters only when O_CREAT makes a new file. O_CLOEXEC keeps this descriptor
    // out of the executed program, which gets dup2 copies instead.
    const int fd = open(path.empty() ? "/dev/null" : path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + path);
    }
    return fd;
}

}  // namespace

bool ChildExit::succeeded() const
{
    // Death by a signal counts as failure, whatever the status bits hold, and so does the 127 of a
    // failed execv.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double ChildExit::cpuSeconds() const
{
    auto seconds = [](const timeval& time) { return time.tv_sec + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double ChildExit::peakRssMiB() const
{
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

Child::Child(const ChildOptions& options)
{
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    // Both ends are close-on-exec. A child that inherited the write end of its own input would
    // never see end of file there.
    if ((options.inputPipe && pipe2(input, O_CLOEXEC) != 0) ||
        (options.outputPipe && pipe2(output, O_CLOEXEC) != 0)) {
        throw std::runtime_error("pipe failed");
    }
    const int inputFd = options.inputPipe ? input[0] : openOrDie("", O_RDONLY);
    const int outputFd = options.outputPipe
                             ? output[1]
                             : openOrDie(options.outputFile, O_WRONLY | O_CREAT | O_TRUNC);
    const int errorFd = openOrDie(options.errorFile, O_WRONLY | O_CREAT | O_TRUNC);

    std::vector<char*> argv;
    for (const std::string& argument : options.argv) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    // execv needs a null pointer at the end. The other entries point into options.argv and copy
    // nothing.
    argv.push_back(nullptr);

    m_pid = fork();
    if (m_pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (m_pid == 0) {
        // dup2 clears close-on-exec on the copy, so descriptors 0 to 2 survive execv while the
        // originals close.
        dup2(inputFd, STDIN_FILENO);
        dup2(outputFd, STDOUT_FILENO);
        dup2(errorFd, STDERR_FILENO);
        ::signal(SIGPIPE, SIG_DFL);
        // Also when the runner itself is killed, say by a test timeout.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The affinity is kept across execv, so the program is pinned from its first instruction.
        if (options.cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(options.cpu, &set);
            sched_setaffinity(0, sizeof set, &set);
        }
        for (const auto& variable : options.environment) {
            setenv(variable.first.c_str(), variable.second.c_str(), 1);
        }
        execv(argv[0], argv.data());
        // Reached only if execv failed. _exit skips the exit handlers and the stdio buffers that
        // fork copied from the parent.
        _exit(127);
    }
    // The parent drops its copies of the child's ends. If it kept the write end of the output
    // pipe, readLine would never meet end of file.
    close(inputFd);
    close(outputFd);
    close(errorFd);
    m_inputFd = options.inputPipe ? input[1] : -1;
    m_outputFd = options.outputPipe ? output[0] : -1;
}

Child::~Child()
{
    closeInput();
    if (m_outputFd >= 0) {
        close(m_outputFd);
    }
    // m_pid is positive only until wait() has reaped the child; after that the system may give the
    // number to another process.
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
}

void Child::write(const std::string& text)
{
    // A failed write closes the input, so later calls do nothing; the caller is not told.
    if (m_inputFd >= 0 && ::write(m_inputFd, text.data(), text.size()) < 0) {
        closeInput();
    }
}

void Child::closeInput()
{
    if (m_inputFd >= 0) {
        close(m_inputFd);
        m_inputFd = -1;
    }
}

void Child::signal(int number)
{
    if (m_pid > 0) {
        kill(m_pid, number);
    }
}

// Reads blocks of up to 4096 bytes and keeps what follows the first newline in m_pending, so a
// later call may return a line without touching the pipe. Text after the last newline is not
// returned when the output ends.
std::optional<std::string> Child::readLine(double timeoutSeconds)
{
    const Clock::time_point start = Clock::now();
    for (;;) {
        const std::size_t end = m_pending.find('\n');
        if (end != std::string::npos) {
            std::string line = m_pending.substr(0, end);
            m_pending.erase(0, end + 1);
            return line;
        }
        const double left = timeoutSeconds - secondsSince(start);
        pollfd entry{m_outputFd, POLLIN, 0};
        // The cast rounds down, so one millisecond is added: with 0.4 ms left, poll waits 1 ms
        // instead of returning at once and spinning.
        if (m_outputFd < 0 || left <= 0 || poll(&entry, 1, static_cast<int>(left * 1000) + 1) <= 0) {
            return std::nullopt;
        }
        char buffer[4096];
        const ssize_t got = read(m_outputFd, buffer, sizeof buffer);
        if (got <= 0) {
            return std::nullopt;
        }
        m_pending.append(buffer, static_cast<std::size_t>(got));
    }
}

std::optional<ChildExit> Child::wait(double timeoutSeconds)
{
    const Clock::time_point start = Clock::now();
    while (m_pid > 0) {
        ChildExit result;
        const pid_t done = wait4(m_pid, &result.status, WNOHANG, &result.usage);
        if (done == m_pid) {
            result.when = Clock::now();
            // From here signal() and the destructor leave the number alone, and another wait()
            // returns none at once.
            m_pid = -1;
            return result;
        }
        // The status is asked for before the time is checked, so even a timeout of zero polls
        // once. A timeout leaves the child running.
        if (done < 0 || secondsSince(start) > timeoutSeconds) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return std::nullopt;
}

bool runToEnd(const ChildOptions& options, double timeoutSeconds)
{
    Child child(options);
    const std::optional<ChildExit> result = child.wait(timeoutSeconds);
    // After a timeout the result is empty, and the destructor kills and reaps the child before the
    // caller gets false.
    return result && result->succeeded();
}

bool runToEnd(std::vector<std::string> argv, double timeoutSeconds)
{
    ChildOptions options;
    options.argv = std::move(argv);
    return runToEnd(options, timeoutSeconds);
}

std::string readFile(const std::string& path)
{
    // A file that cannot be opened gives an empty string, the same as an empty file.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace bench
