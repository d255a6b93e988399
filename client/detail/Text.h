#pragma once

#include <string>

namespace kelmosquitto::detail {

// A text that the library, which takes C strings, would cut at a zero byte.
inline bool hasZeroByte(const std::string& text)
{
    return text.find('\0') != std::string::npos;
}

// The empty-to-null rule of the wrapper's arguments.
inline const char* emptyToNull(const std::string& text)
{
    return text.empty() ? nullptr : text.c_str();
}

}  // namespace kelmosquitto::detail
