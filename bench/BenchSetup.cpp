/*
 * Shared steps for the benchmark's sections: small file helpers, publisher runs and a pair of
 * processes joined by a pipe. Failures go through fail, which throws, so child processes held in
 * local objects are released as the stack unwinds. publish turns its arguments into a command line
 * for runPublisher, which blocks until that process ends; waitForWarmup repeats publish until the
 * subscriber's output shows the message.
 */
#include "BenchSetup.h"

#include "Process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace bench {

void fail(const std::string& why)
{
    throw std::runtime_error(why);
}

std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void writePrivateFile(const std::string& path, const std::string& text)
{
    // The mode passed to open counts only when the file is created, so fchmod narrows an existing
    // file too, before any text is written. A short write counts as a failure.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool written =
        fd >= 0 && fchmod(fd, 0600) == 0 &&
        write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) {
        close(fd);
    }
    if (!written) {
        fail("cannot write " + path);
    }
}

void publish(const Setup& setup, const std::string& topic, long messages, long size,
             const std::string& payload, long rate, int qos)
{
    std::vector<std::string> argv = {setup.program("kelmosquitto-bench-publisher"), "--topic",
                                     topic, "--messages", std::to_string(messages), "--size",
                                     std::to_string(size), "--rate", std::to_string(rate),
                                     "--qos", std::to_string(qos), "--port",
                                     std::to_string(setup.plainPort)};
    if (!payload.empty()) {
        argv.insert(argv.end(), {"--payload", payload});
    }
    runPublisher(setup, std::move(argv), 300, "the publisher");
}

void runPublisher(const Setup& setup, std::vector<std::string> argv, int timeoutSeconds,
                  const std::string& what)
{
    testsupport::ProcessOptions options;
    options.argv = std::move(argv);
    options.input = testsupport::StandardInput::DevNull;
    options.cpu = setup.publisherCpu;
    testsupport::Process publisher(options);
    if (publisher.exitCode(std::chrono::seconds(timeoutSeconds)) != 0) {
        fail(what + " failed: " + publisher.err().text());
    }
}

bool waitForWarmup(const Setup& setup, const std::string& topic,
                   const testsupport::LineLog& lines, int attempts)
{
    using namespace std::chrono_literals;
    // Each attempt first waits for the publisher to end, then up to 500 ms for the line. A failing
    // publisher throws out of the loop instead of using up an attempt.
    for (int attempt = 0; attempt < attempts; ++attempt) {
        publish(setup, topic, 1, 0, "warmup");
        if (lines.waitFor("^warmup ", 500ms)) {
            return true;
        }
    }
    return false;
}

PipedProcesses startPiped(testsupport::ProcessOptions reader, testsupport::ProcessOptions writer)
{
    int pipeFds[2];
    // Close-on-exec keeps other children from inheriting the ends; a stray copy of the write end
    // would hide the end of input from the reader.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        fail("pipe failed");
    }
    reader.input = testsupport::StandardInput::Descriptor;
    reader.inputFd = pipeFds[0];
    writer.output = testsupport::StandardOutput::Descriptor;
    writer.outputFd = pipeFds[1];
    PipedProcesses processes;
    try {
        processes.reader = std::make_unique<testsupport::Process>(reader);
        processes.writer = std::make_unique<testsupport::Process>(writer);
    } catch (...) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        throw;
    }
    // The parent's copies go as well: its write end would keep the reader waiting, and its read
    // end would keep the writer from noticing that the reader is gone.
    close(pipeFds[0]);
    close(pipeFds[1]);
    return processes;
}

}  // namespace bench
