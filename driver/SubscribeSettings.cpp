#include "SubscribeSettings.h"

#include <cstdlib>

namespace {

std::string environmentOr(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

}  // namespace

SubscribeSettings SubscribeSettings::fromEnvironment()
{
    SubscribeSettings settings;
    settings.strUser = environmentOr("KELMOSQUITTO_USERNAME", "root");
    settings.strPassword = environmentOr("KELMOSQUITTO_PASSWORD", "");
    settings.strCaFile =
        environmentOr("KELMOSQUITTO_CAFILE", "/etc/mosquitto/certs/localhost/mosquitto.crt");
    // Read once; the processes the driver starts, such as the pause's shell,
    // must not inherit it.
    unsetenv("KELMOSQUITTO_PASSWORD");
    return settings;
}
