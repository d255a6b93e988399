/*
 * Forwards to vsnprintf with a fixed limit, so a buffer smaller than kTextBufferSize would be
 * overrun by long text.
 */
#include "FormatText.h"

#include <cstdarg>
#include <cstdio>

void formatText(char* buffer, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer, kTextBufferSize, format, arguments);
    va_end(arguments);
}
