#pragma once

#include <string>

// Settings of the subscribe run, read from the environment:
// KELMOSQUITTO_USERNAME (default "root"), KELMOSQUITTO_PASSWORD (default
// empty, i.e. none) and KELMOSQUITTO_CAFILE.
struct SubscribeSettings {
    std::string strUser;
    std::string strPassword;
    std::string strCaFile;

    // Takes the password out of the environment (the first call does it).
    static SubscribeSettings fromEnvironment();

    // Takes KELMOSQUITTO_PASSWORD out of the environment and keeps it for
    // fromEnvironment(): the processes the driver starts (the pause's shell)
    // do not inherit it, and its bytes are wiped from the block that
    // /proc/PID/environ shows. main calls it first, in every mode.
    static void takePassword();
};
