#pragma once

#include <kelmosquitto/KelMosquitto.h>

// What the library's callbacks need of a client beyond its handlers.
struct DispatchAccess {
    // Runs a handler call; an exception from it stops at this boundary, since
    // it must not cross the library's frames, which hold its locks, and the
    // client applies its policy for throwing handlers.
    template <typename Call>
    static void guard(KelMosquitto* client, const char* handler, bool bInsideLog,
                      Call&& call) noexcept
    {
        try {
            call();
        } catch (...) {
            client->keepHandlerException(handler, bInsideLog);
        }
    }

    // Before each event but a log line: the report and end that a throwing
    // onLog could not make inside the log callback.
    static void afterDeferredFailure(KelMosquitto* client) noexcept
    {
        if (client->m_handlerFailure.takeUnreported()) {
            client->endLoopAfterFailure();
        }
    }

    static void noteDisconnect(KelMosquitto* client, int rc) { client->m_nDisconnectCode.store(rc); }

    // Before onDisconnect: after the DISCONNECT of disconnect() (rc 0) on a
    // connection that the broker had accepted, waits until the broker has
    // read it to the end (OrderlyClose.h). Before the broker's CONNACK
    // nothing of a session is in flight: a peer that never answered is not
    // waited for. Otherwise the held socket goes at once.
    static void closeInOrder(KelMosquitto* client, int rc, bool bWasConnected)
    {
        if (rc == MOSQ_ERR_SUCCESS && bWasConnected) {
            client->m_closing.finish();
        } else {
            client->m_closing.release();
        }
    }
};
