/*
 * Finds a run by a linear search of a constant table; the returned pointer refers to that static
 * table, so the caller does not free it.
 */
#include "ModeTable.h"

#include "PublishRun.h"
#include "SubscribeRun.h"

#include <iterator>

namespace {

const Mode kModes[] = {
    {"publish", startPublish},
    {"subscribe", startSubscribe},
};

char asciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringAsciiCase(const char* left, const char* right)
{
    for (; *left != '\0' && *right != '\0'; ++left, ++right) {
        if (asciiLower(*left) != asciiLower(*right)) {
            return false;
        }
    }
    // True only when both strings end together: "pub" against "publish" stops at the zero and
    // compares it with 'l'.
    return *left == *right;
}

}  // namespace

const Mode* findMode(const char* name)
{
    for (const Mode& mode : kModes) {
        if (equalsIgnoringAsciiCase(name, mode.name)) {
            return &mode;
        }
    }
    return nullptr;
}
