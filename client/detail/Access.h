#pragma once

#include <kelmosquitto/KelMosquitto.h>

#include "Core.h"

namespace kelmosquitto::detail {

// The wrapper's one friend: how the parts of this folder reach a client's core.
struct Access {
    static Core& core(KelMosquitto& client) { return *client.m_pCore; }
    static const Core& core(const KelMosquitto& client) { return *client.m_pCore; }
};

}  // namespace kelmosquitto::detail
