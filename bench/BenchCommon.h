#pragma once

#include <chrono>
#include <map>
#include <string>

namespace bench {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start);

// "--name value" pairs; a missing value or an unknown name ends the program
// with a usage message.
class Arguments {
public:
    Arguments(int argc, char** argv, std::map<std::string, std::string> defaults);
    std::string text(const std::string& name) const;
    long number(const std::string& name) const;

private:
    std::map<std::string, std::string> m_values;
};

// Payload of flood message index: its number, then 'x' up to size bytes, so
// that every message line ends in 'x' and the last one is unique.
std::string floodPayload(long index, long size);

// Result lines of the bench programs go to standard error as
// "result key=value ...", read by the runner.
void printResult(const std::string& fields);

}  // namespace bench
