/*
 * Starts a child with posix_spawn and connects its standard streams to pipes. Two reader threads
 * move its output and error into the logs, so the child does not block on a full pipe while the
 * test does something else. The exit status is stored once in m_status, which waitExit(), signal()
 * and the destructor consult before they touch the pid again.
 */
#include "Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

extern char** environ;

namespace testsupport {
namespace {

void readAll(int fd, LineLog* log)
{
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            log->append(buffer, static_cast<std::size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    close(fd);
    log->finish();
}

// Starts from the test's own environment and applies the changes in order, so a later entry for
// the same name wins. The map keeps one value for each name.
std::vector<std::string> buildEnvironment(const ProcessOptions& options)
{
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // Splits at the first equals sign only: "A=b=c" gives the name "A" and the value "b=c".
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

// The pointers refer to the strings' own buffers, so texts must stay alive and unchanged while the
// result is in use. The closing null marks the end of the array for posix_spawn.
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
    // Close-on-exec keeps these descriptors out of other children, which could otherwise hold a
    // pipe open. The copies that dup2 makes at 0, 1 and 2 lack the flag and survive the exec.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 ||
        (options.input == StandardInput::Pipe && pipe2(inPipe, O_CLOEXEC) != 0)) {
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    }

    if (options.output == StandardOutput::ClosedPipe) {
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
    }
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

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
    // posix_spawn does not search PATH, and it returns the error number itself, which is why
    // strerror gets spawned and not errno.
    const int spawned = posix_spawn(&m_pid, arguments.at(0).c_str(), &actions, &attributes,
                                    argumentPointers.data(), environmentPointers.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copies of the writing ends, or the readers would not see the end of
    // file when the child exits.
    close(outPipe[1]);
    close(errPipe[1]);
    if (inPipe[0] >= 0) {
        close(inPipe[0]);
    }
    m_inputFd = inPipe[1];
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
    if (outPipe[0] >= 0) {
        m_outReader = std::thread(readAll, outPipe[0], &m_out);
    } else {
        // No reader thread exists in this case, so the log is finished here; otherwise waitExit()
        // would wait for an end that nobody reports.
        m_out.finish();
    }
    m_errReader = std::thread(readAll, errPipe[0], &m_err);
}

Process::~Process()
{
    // Closed before the first look at the child; waitExit(0s) checks just once, so a child that
    // has not ended by then is killed without further delay.
    closeInput();
    if (!waitExit(0s)) {
        ::kill(m_pid, SIGKILL);
        waitExit(10s);
    }
    // Grandchildren may still hold the pipes; do not wait on them forever.
    if (m_outReader.joinable()) {
        m_outReader.join();
    }
    m_errReader.join();
}

void Process::write(const std::string& text)
{
    if (m_inputFd < 0) {
        return;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        // A pipe may take only part of the text. If 4 of 10 bytes go through, the next round
        // writes 6 from offset 4.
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
        m_inputFd = -1;
    }
}

void Process::signal(int number)
{
    // After the child is reaped its pid may belong to another process, so no signal is sent once a
    // status is stored.
    if (!m_status) {
        ::kill(m_pid, number);
    }
}

std::optional<int> Process::waitExit(Clock::duration timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    while (!m_status) {
        int status = 0;
        const pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            m_status = status;
            // What the child wrote last may still be in the pipes: read it
            // all before the caller looks, unless a grandchild holds them.
            m_out.waitFinished(2s);
            m_err.waitFinished(2s);
            break;
        }
        if (done < 0 && errno != EINTR) {
            break;
        }
        // Tested after waitpid, so a timeout of zero still polls once and can reap a child that
        // has ended.
        if (Clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    return m_status;
}

int Process::exitCode(Clock::duration timeout)
{
    const std::optional<int> status = waitExit(timeout);
    // A child that calls exit(3) yields 3; one ended by SIGKILL fails WIFEXITED and yields -1.
    if (!status || !WIFEXITED(*status)) {
        return -1;
    }
    return WEXITSTATUS(*status);
}

}  // namespace testsupport
