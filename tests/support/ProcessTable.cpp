/*
 * Answers questions about running processes by reading /proc afresh on each call; nothing is
 * cached. One helper lists the pids, procFile fetches a file for each, and the searches match on
 * its text. A process that ends between those two steps yields "" and so drops out of the search
 * unless the text sought is itself empty.
 */
#include "ProcessTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

namespace testsupport {

namespace {

std::vector<pid_t> processIds()
{
    std::vector<pid_t> result;
    if (DIR* proc = opendir("/proc")) {
        while (const dirent* entry = readdir(proc)) {
            // atoi gives 0 for names such as "self" or "meminfo", so the test below keeps the
            // numeric folders.
            const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (pid > 0) {
                result.push_back(pid);
            }
        }
        closedir(proc);
    }
    return result;
}

}  // namespace

std::string procFile(pid_t pid, const std::string& name)
{
    // Plain reads: a stream's buffer throws when the process goes mid-read.
    const int fd = open(("/proc/" + std::to_string(pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "";
    }
    std::string text;
    char chunk[4096];
    ssize_t got = 0;
    while ((got = read(fd, chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<std::size_t>(got));
    }
    close(fd);
    // A read that fails midway discards what was gathered, so callers never get half a file.
    return got < 0 ? "" : text;
}

std::vector<pid_t> processesMentioning(const std::string& text)
{
    std::vector<pid_t> result;
    for (const pid_t pid : processIds()) {
        // The kernel separates arguments with NUL bytes here, so a text spanning two arguments
        // with a space between them does not match.
        if (procFile(pid, "cmdline").find(text) != std::string::npos) {
            result.push_back(pid);
        }
    }
    return result;
}

bool groupRuns(pid_t group, const std::string& name, Clock::duration timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    // The scan comes before the deadline check, so even a zero timeout looks once.
    do {
        for (const pid_t pid : processIds()) {
            const std::string stat = procFile(pid, "stat");
            // "pid (comm) state ppid pgrp ..."; comm may hold spaces.
            const std::size_t open = stat.find('(');
            // The last ')' ends the name, since comm may hold one too: "7 (a) b) S 1 7" gives the
            // name "a) b" and group 7.
            const std::size_t close = stat.rfind(')');
            if (open == std::string::npos || close == std::string::npos) {
                continue;
            }
            std::istringstream rest(stat.substr(close + 1));
            std::string state;
            pid_t parent = 0;
            pid_t processGroup = 0;
            rest >> state >> parent >> processGroup;
            if (processGroup == group && stat.substr(open + 1, close - open - 1) == name) {
                return true;
            }
        }
        std::this_thread::sleep_for(5ms);
    } while (Clock::now() < deadline);
    return false;
}

}  // namespace testsupport
