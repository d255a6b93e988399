#pragma once

#include <mosquitto.h>

namespace kelmosquitto::detail {

// A copy of a property list that libmosquitto 2.0.11 sends whole. The
// library marks the lists its adders build; given any other list (one it
// received, or a mosquitto_property_copy_all copy), publish, subscribe and
// unsubscribe send its first property alone. This copy is rebuilt through
// the adders, in order. *dest must be null; on failure it stays null and the
// library's code is returned.
int sendableCopy(mosquitto_property** dest, const mosquitto_property* src);

}  // namespace kelmosquitto::detail
