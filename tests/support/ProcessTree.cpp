/*
 * Works out family relations and state of processes from /proc. readStat is the shared base:
 * descendantsOf calls it for each numeric folder to build a parent-to-children map, then walks
 * that map, while processEnded looks at the state letter alone. The results are snapshots, and
 * processes may start or end during the scan.
 */
#include "ProcessTree.h"

#include "ProcessTable.h"

#include <dirent.h>

#include <cstdlib>
#include <map>
#include <sstream>

namespace testsupport {
namespace {

// State and parent from /proc/PID/stat; the name in parentheses may hold spaces.
bool readStat(pid_t pid, char* state, pid_t* parent)
{
    const std::string text = procFile(pid, "stat");
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    std::istringstream rest(text.substr(close + 1));
    long parentNumber = 0;
    rest >> *state >> parentNumber;
    *parent = static_cast<pid_t>(parentNumber);
    // False when either field is missing or malformed, so callers should use the outputs on true
    // alone.
    return static_cast<bool>(rest);
}

}  // namespace

std::vector<pid_t> descendantsOf(pid_t pid)
{
    std::multimap<pid_t, pid_t> children;
    if (DIR* proc = opendir("/proc")) {
        while (const dirent* entry = readdir(proc)) {
            char* end = nullptr;
            const long number = std::strtol(entry->d_name, &end, 10);
            char state = 0;
            pid_t parent = 0;
            // The end check rejects names that are not wholly numeric. A process gone since
            // readdir fails readStat and is left out.
            if (*end == '\0' && number > 0 && readStat(static_cast<pid_t>(number), &state, &parent)) {
                children.emplace(parent, static_cast<pid_t>(number));
            }
        }
        closedir(proc);
    }
    std::vector<pid_t> result;
    std::vector<pid_t> pending = {pid};
    // A parent is listed before its own children, and pid itself is not listed. With 10 the parent
    // of 11 and 12, and 11 the parent of 13, the result for 10 is 11, 12, 13.
    while (!pending.empty()) {
        const pid_t next = pending.back();
        pending.pop_back();
        const auto range = children.equal_range(next);
        for (auto it = range.first; it != range.second; ++it) {
            result.push_back(it->second);
            pending.push_back(it->second);
        }
    }
    return result;
}

bool processEnded(pid_t pid)
{
    char state = 0;
    pid_t parent = 0;
    // An unreadable stat counts as ended. A zombie (Z) keeps its pid until its parent waits for
    // it, yet gives true.
    return !readStat(pid, &state, &parent) || state == 'Z' || state == 'X';
}

std::vector<std::string> startEnvironmentOf(pid_t pid)
{
    std::istringstream file(procFile(pid, "environ"));
    std::vector<std::string> result;
    std::string entry;
    // Entries are split at NUL, so a value containing line breaks stays whole.
    while (std::getline(file, entry, '\0')) {
        result.push_back(entry);
    }
    return result;
}

}  // namespace testsupport
