#pragma once

#include <exception>

namespace kelmosquitto::detail {

// Calls call(item) for every item of items: one call that throws keeps no
// other from being made, and the first exception is rethrown once all are done.
template <typename Items, typename Call>
void callEach(Items& items, Call call)
{
    std::exception_ptr first;
    for (auto& item : items) {
        try {
            call(item);
        } catch (...) {
            if (!first) {
                first = std::current_exception();
            }
        }
    }
    if (first) {
        std::rethrow_exception(first);
    }
}

}  // namespace kelmosquitto::detail
