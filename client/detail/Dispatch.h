#pragma once

#include "Core.h"
#include "HandlerScope.h"

#include <kelmosquitto/KelMosquitto.h>

#include <mosquitto.h>

namespace kelmosquitto::detail {

// The library's callbacks: each finds its client through the user data,
// keeps the wrapper's state, tells the parts what the event means for them
// and calls the handler inside the guard.
namespace dispatch {

// Registers the seven callbacks on a new handle, in the order of the
// library's setters.
void registerCallbacks(mosquitto* mosq);
// The log callback again, after Core::dropUnheardLog turned it off.
void logCallbackOn(mosquitto* mosq);

// Runs a handler call (call, naming handler) as the library's callbacks
// do: as a handler, so that no wait there holds the loop, and with an
// exception stopped at this boundary, since it must not cross the library's
// frames, which hold its locks; the client then applies its policy for
// throwing handlers. For every handler call of the wrapper's own loops too.
template <typename Call>
void guard(Core& core, const char* handler, bool bInsideLog, Call&& call) noexcept
{
    const HandlerScope scope;
    try {
        call();
    } catch (...) {
        core.keepHandlerException(handler, bInsideLog);
    }
}

}  // namespace dispatch

}  // namespace kelmosquitto::detail
