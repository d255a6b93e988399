#pragma once

#include <kelmosquitto/Outcome.h>

#include <string>
#include <utility>

namespace kelmosquitto::detail {

// A call refused before anything was sent: its outcome at once, then its code.
inline int failNow(const OnOutcome& onOutcome, Outcome::Cause cause, int code, std::string reason)
{
    if (onOutcome) {
        onOutcome(Outcome::failure(cause, code, std::move(reason)));
    }
    return code;
}

}  // namespace kelmosquitto::detail
