#pragma once

#include <string>

// Settings of the subscribe run, read from the environment:
// KELMOSQUITTO_USERNAME (default "root"), KELMOSQUITTO_PASSWORD (default
// empty, i.e. none) and KELMOSQUITTO_CAFILE. Reading them removes
// KELMOSQUITTO_PASSWORD from the environment.
struct SubscribeSettings {
    std::string strUser;
    std::string strPassword;
    std::string strCaFile;

    static SubscribeSettings fromEnvironment();
};
