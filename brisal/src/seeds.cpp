/*
 * Works out the CRC seeds in force by starting from the build's defaults and replacing each one
 * with its environment setting when that variable is set. A setting that does not parse makes the
 * whole result empty, so a bad override is never mixed with a default. parse_seed lets strtoull
 * see only plain digits, or hex digits after 0x, so a sign, a space or trailing text is rejected
 * before conversion.
 */
#include "seeds.h"

#include <cerrno>
#include <cstdlib>

#ifndef BRISAL_DEFAULT_CRC8_SEED
#error "the build defines BRISAL_DEFAULT_CRC8_SEED"
#endif
#ifndef BRISAL_DEFAULT_CRC16_SEED
#error "the build defines BRISAL_DEFAULT_CRC16_SEED"
#endif

namespace brisal {

std::optional<std::uint32_t> parse_seed(const char* text, std::uint32_t max) {
    if (text == nullptr || *text == '\0') return std::nullopt;
    // Reading text[1] stays inside the string because text[0] is known to be non-empty. For "0"
    // alone, text[1] is the terminator and the text is read as decimal.
    const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* digits = hex ? text + 2 : text;
    if (*digits == '\0') return std::nullopt;
    for (const char* p = digits; *p != '\0'; ++p) {
        const bool ok =
            hex ? ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F'))
                : (*p >= '0' && *p <= '9');
        if (!ok) return std::nullopt;
    }
    // strtoull leaves errno alone on success, so it is cleared first; otherwise an earlier ERANGE
    // would reject a good value.
    errno = 0;
    const unsigned long long value = std::strtoull(digits, nullptr, hex ? 16 : 10);
    // With max 0xFF, "0x1FF" gives 511 and is refused; "255" passes.
    if (errno != 0 || value > max) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

std::optional<Seeds> current_seeds() {
    Seeds seeds{BRISAL_DEFAULT_CRC8_SEED, BRISAL_DEFAULT_CRC16_SEED};
    if (const char* text = std::getenv("BRISAL_CRC8_SEED")) {
        const auto value = parse_seed(text, 0xFF);
        // An override that is present but bad empties the whole result instead of falling back to
        // the default.
        if (!value) return std::nullopt;
        seeds.crc8 = *value;
    }
    if (const char* text = std::getenv("BRISAL_CRC16_SEED")) {
        const auto value = parse_seed(text, 0xFFFF);
        if (!value) return std::nullopt;
        seeds.crc16 = *value;
    }
    return seeds;
}

} // namespace brisal
