// Hex text helpers shared by the frame layer, the tag commands and the
// utility exports. Pure functions, no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zarvel::hex {

inline constexpr char kDigits[] = "0123456789ABCDEF";

// Value of an upper-case hex digit ('0'-'9', 'A'-'F'), or -1.
constexpr int upper_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Value of a hex digit of either case, or -1.
constexpr int any_digit(char c) {
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return upper_digit(c);
}

// Value of the leading upper-case hex digits of text, at most `digits` of
// them (values above 8 act as 8; 0 or less reads nothing and gives 0).
// Reading stops at the first other character, so nothing past a NUL is read.
std::uint32_t leading_value(const char* text, int digits);

// Writes `count` bytes as 2 x count upper-case hex characters, high nibble
// first, with no terminator.
void bytes_to_text(const std::uint8_t* bytes, char* text, std::size_t count);

// A payload text under construction: fixed capacity (the frame's one-byte
// length field allows 255 characters), always NUL-terminated. Appends that
// would overflow are refused and mark the text as failed, so a payload can
// never outgrow its buffer.
class Text {
  public:
    static constexpr std::size_t kCapacity = 255;

    // Appends `value` as upper-case hex, zero-padded on the left to at least
    // `width` digits (a wider value yields more digits).
    Text& number(std::uint32_t value, int width);
    // Appends each byte as two upper-case hex digits, in memory order.
    Text& bytes(const std::uint8_t* data, std::size_t count);
    // Appends literal characters.
    Text& literal(const char* text);

    bool ok() const { return ok_; }
    std::size_t size() const { return size_; }
    const char* c_str() const { return buffer_.data(); }

  private:
    bool reserve(std::size_t extra);
    std::array<char, kCapacity + 1> buffer_{};
    std::size_t size_ = 0;
    bool ok_ = true;
};

} // namespace zarvel::hex
