/*
 * Collects the run's settings from environment variables with fallbacks. The password goes another
 * way: the first take moves it into a function-local static, and fromEnvironment reads that copy.
 */
#include "SubscribeSettings.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <unistd.h>

namespace {

const char kPasswordName[] = "KELMOSQUITTO_PASSWORD";

// An empty optional means not taken yet; an unset password is stored as an empty string, so later
// calls return early.
std::optional<std::string>& takenPassword()
{
    static std::optional<std::string> password;
    return password;
}

std::string environmentOr(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

}  // namespace

void SubscribeSettings::takePassword()
{
    if (takenPassword()) {
        return;
    }
    takenPassword() = environmentOr(kPasswordName, "");

    // sizeof counts the terminating zero, so this is 21; the '=' test at that index rejects longer
    // names that merely begin the same.
    const std::size_t nameLength = sizeof kPasswordName - 1;
    // Collected before unsetenv, which removes these pointers from environ and would leave nothing
    // to find.
    std::vector<char*> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, kPasswordName, nameLength) == 0 && (*entry)[nameLength] == '=') {
            entries.push_back(*entry);
        }
    }
    unsetenv(kPasswordName);
    // unsetenv drops only the pointers; the strings stay where they were,
    // the first ones in the block that /proc/PID/environ reads.
    for (char* entry : entries) {
        std::memset(entry, 0, std::strlen(entry));
    }
}

SubscribeSettings SubscribeSettings::fromEnvironment()
{
    takePassword();
    SubscribeSettings settings;
    settings.strUser = environmentOr("KELMOSQUITTO_USERNAME", "root");
    settings.strPassword = *takenPassword();
    settings.strCaFile =
        environmentOr("KELMOSQUITTO_CAFILE", "/etc/mosquitto/certs/localhost/mosquitto.crt");
    return settings;
}
