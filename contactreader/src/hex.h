// Hex text conversions shared by the exports, the card image and the tool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mwic {

// Value of a hex digit (either case), or -1.
int hex_digit_value(char c);

// asc_hex: fills exactly count bytes from text (see mwic_32.h). Returns true
// when text supplied 2 x count hex digits.
bool text_to_bytes(const char* text, std::uint8_t* dest, std::int32_t count);

// hex_asc: writes 2 x count upper-case digits, no terminator.
void bytes_to_text(const std::uint8_t* src, char* text, std::int32_t count);

// Upper-case hex text of a byte string.
std::string to_hex(const std::uint8_t* data, std::size_t size);

// Strict parse of a whole text of hex digit pairs (either case, no blanks);
// nothing when any character is not a digit or the count is odd.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text);

} // namespace mwic
