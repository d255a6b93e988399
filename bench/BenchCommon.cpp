/*
 * Gives the bench programs their common ground: time measured on a steady clock, command lines
 * checked against a table of defaults, flood payloads and result lines. The defaults passed to
 * Arguments also declare which names exist, so asking for a name outside that table throws from
 * at().
 */
#include "BenchCommon.h"

#include <cstdio>
#include <cstdlib>

namespace bench {

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

Arguments::Arguments(int argc, char** argv, std::map<std::string, std::string> defaults)
    : m_values(std::move(defaults))
{
    for (int i = 1; i < argc; i += 2) {
        const std::string name = argv[i];
        // Arguments are taken in pairs, so i + 1 must still be inside argv. The usage line shows
        // the values held so far, including pairs already accepted.
        if (name.rfind("--", 0) != 0 || i + 1 >= argc || m_values.count(name.substr(2)) == 0) {
            std::fprintf(stderr, "usage: %s", argv[0]);
            for (const auto& entry : m_values) {
                std::fprintf(stderr, " [--%s %s]", entry.first.c_str(), entry.second.c_str());
            }
            std::fprintf(stderr, "\n");
            std::exit(2);
        }
        m_values[name.substr(2)] = argv[i + 1];
    }
}

std::string Arguments::text(const std::string& name) const
{
    return m_values.at(name);
}

long Arguments::number(const std::string& name) const
{
    // Text without a leading number gives 0, and "12k" gives 12.
    return std::strtol(m_values.at(name).c_str(), nullptr, 10);
}

std::string floodPayload(long index, long size)
{
    // Index 7 at size 4 gives "7xxx". The number is never cut: index 1234 at size 2 still gives
    // "1234x".
    std::string payload = std::to_string(index) + "x";
    if (static_cast<long>(payload.size()) < size) {
        payload.resize(static_cast<std::size_t>(size), 'x');
    }
    return payload;
}

void printResult(const std::string& fields)
{
    std::fprintf(stderr, "result %s\n", fields.c_str());
    std::fflush(stderr);
}

}  // namespace bench
