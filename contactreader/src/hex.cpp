/*
 * Converts between bytes and upper-case hex text: a lenient fixed-count converter for asc_hex, its
 * inverse for hex_asc, and a strict whole-text parser for the card image.
 */
#include "hex.h"

namespace mwic {

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool text_to_bytes(const char* text, std::uint8_t* dest, std::int32_t count) {
    bool clean = true;
    bool ended = false; // the terminator was met: nothing more is read
    for (std::int32_t i = 0; i < count; ++i) {
        int nibbles[2] = {0, 0};
        for (int& nibble : nibbles) {
            // After the terminator nothing more is dereferenced and the remaining nibbles stay 0.
            // Text "A" with count 1 gives 0xA0 and returns false.
            if (!ended && *text == '\0') ended = true;
            if (ended) {
                clean = false;
                continue;
            }
            // The pointer advances even past a bad character, so later pairs keep their positions.
            const int value = hex_digit_value(*text++);
            if (value < 0) clean = false;
            nibble = value < 0 ? 0 : value;
        }
        dest[i] = static_cast<std::uint8_t>(nibbles[0] << 4 | nibbles[1]);
    }
    return clean;
}

void bytes_to_text(const std::uint8_t* src, char* text, std::int32_t count) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (std::int32_t i = 0; i < count; ++i) {
        text[2 * i] = kDigits[src[i] >> 4];
        text[2 * i + 1] = kDigits[src[i] & 0x0F];
    }
}

std::string to_hex(const std::uint8_t* data, std::size_t size) {
    std::string text(2 * size, '0');
    bytes_to_text(data, text.data(), static_cast<std::int32_t>(size));
    return text;
}

std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text) {
    // An odd length is refused first, which keeps text[i + 1] inside the text; an empty text
    // yields an empty vector.
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hex_digit_value(text[i]);
        const int low = hex_digit_value(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

} // namespace mwic
