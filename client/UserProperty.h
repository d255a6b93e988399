#pragma once

#include <string>

// A user property's name and value, copied out of a library property list.
struct UserProperty {
    std::string name;
    std::string value;
};
