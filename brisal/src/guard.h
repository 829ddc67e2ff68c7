// Every export runs its body through guarded(): an exception raised inside a
// call (std::bad_alloc in a library it calls, say) becomes
// BRISAL_CALL_FAILED instead of crossing into a C caller.
#pragma once

#include <cstdint>

#include "brisal.h"

namespace brisal {

template <class Body> std::int32_t guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return BRISAL_CALL_FAILED;
    }
}

} // namespace brisal
