#pragma once

// A test run the driver can be started with.
struct Mode {
    const char* name;
    void (*runner)();
};

// The mode whose name equals name, ignoring ASCII letter case, or null.
const Mode* findMode(const char* name);
