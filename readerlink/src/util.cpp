// Hex and memory utility exports.
#include <cstddef>

#include "hexutil.h"
#include "zarvel.h"

extern "C" {

KIT_EXPORT void KIT_CALL zarvel_memcpy(const void* source, void* destination, int32_t count) {
    const auto* from = static_cast<const std::uint8_t*>(source);
    auto* to = static_cast<std::uint8_t*>(destination);
    if (count < 0 || from == to) return;
    const auto n = static_cast<std::size_t>(count);
    if (to > from) {
        for (std::size_t i = n; i > 0; --i)
            to[i - 1] = from[i - 1];
    } else {
        for (std::size_t i = 0; i < n; ++i)
            to[i] = from[i];
    }
}

KIT_EXPORT int32_t KIT_CALL strtohex(const char* text, uint8_t* buffer, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        const int high = zarvel::hex::any_digit(text[2 * i]);
        if (high < 0) break;
        const int low = zarvel::hex::any_digit(text[2 * i + 1]);
        if (low < 0) break;
        buffer[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return 0;
}

KIT_EXPORT int32_t KIT_CALL hextostr(const uint8_t* bytes, char* text, int32_t count) {
    if (count > 0) zarvel::hex::bytes_to_text(bytes, text, static_cast<std::size_t>(count));
    return 0;
}

KIT_EXPORT int32_t KIT_CALL hextoint(const char* text, int32_t digits) {
    return static_cast<int32_t>(zarvel::hex::leading_value(text, digits));
}

} // extern "C"

#if defined(__ELF__)
// The routine is also reachable as memcpy in the non-default version
// ZARVEL_1: callers that ask for it by version find it, and nothing that
// links the library ever binds the standard memcpy to it by accident.
__asm__(".symver zarvel_memcpy, memcpy@ZARVEL_1");
#endif
