#pragma once

#include <mosquitto.h>

#include <cstdlib>
#include <type_traits>

namespace kelmosquitto::detail {

// Memory that libmosquitto handed out or built for this code, freed at the
// end of the holder's scope: a property list with mosquitto_property_free_all,
// anything else (the copies its readers make) with free().
template <typename T>
class LibraryMemory {
public:
    LibraryMemory() = default;
    LibraryMemory(const LibraryMemory&) = delete;
    LibraryMemory& operator=(const LibraryMemory&) = delete;
    ~LibraryMemory()
    {
        if constexpr (std::is_same_v<T, mosquitto_property>) {
            mosquitto_property_free_all(&m_p);
        } else {
            std::free(m_p);
        }
    }

    T* get() const { return m_p; }
    // For the library's out-parameters: what it writes there is freed here.
    T** out() { return &m_p; }

private:
    T* m_p = nullptr;
};

}  // namespace kelmosquitto::detail
