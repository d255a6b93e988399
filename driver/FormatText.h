#pragma once

#include <cstddef>

// Size of the buffers that formatText fills: 127 characters and the zero.
constexpr std::size_t kTextBufferSize = 128;

// printf-style formatting into a caller's buffer of kTextBufferSize bytes;
// longer text is cut, the result is always terminated.
void formatText(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
