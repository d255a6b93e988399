#pragma once

namespace kelmosquitto::detail {

// One count of libmosquitto's initialisation, which a client holds from
// create() to its destruction, so that a program needs no call of the C
// library. libmosquitto 2.0.11 counts its mosquitto_lib_init calls and
// cleans up at the last mosquitto_lib_cleanup only, so a program's own pair
// nests with these. Its count is a plain integer: every client takes and
// gives back its count under one lock of the process.
class LibraryUse {
public:
    LibraryUse() = default;
    ~LibraryUse() { release(); }
    LibraryUse(const LibraryUse&) = delete;
    LibraryUse& operator=(const LibraryUse&) = delete;

    // Both do nothing the second time.
    void acquire();
    void release();

private:
    bool m_bHeld = false;
};

}  // namespace kelmosquitto::detail
