/*
 * Converts between hex text and numbers or bytes, and builds text in Text's fixed buffer. A failed
 * reservation marks the Text, and from then on every later append does nothing.
 */
#include "hexutil.h"

#include <cstring>

namespace zarvel::hex {

std::uint32_t leading_value(const char* text, int digits) {
    // Capping at 8 digits keeps the value within 32 bits.
    if (digits > 8) digits = 8;
    std::uint32_t value = 0;
    for (int i = 0; i < digits; ++i) {
        const int d = upper_digit(text[i]);
        if (d < 0) break;
        value = (value << 4) | static_cast<std::uint32_t>(d);
    }
    return value;
}

void bytes_to_text(const std::uint8_t* bytes, char* text, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
}

bool Text::reserve(std::size_t extra) {
    // The test is written as kCapacity - size_ so that size_ + extra cannot wrap around.
    if (!ok_ || extra > kCapacity - size_) {
        ok_ = false;
        return false;
    }
    return true;
}

Text& Text::number(std::uint32_t value, int width) {
    char digits[8];
    int n = 0;
    do {
        digits[n++] = kDigits[value & 0x0F];
        value >>= 4;
    } while (value != 0);
    // Digits are collected lowest first. For example, 10 with width 2 gives A, which is padded to
    // 0A, and a value of 0 still yields one digit.
    const std::size_t total = static_cast<std::size_t>(width > n ? width : n);
    if (!reserve(total)) return *this;
    for (std::size_t pad = static_cast<std::size_t>(n); pad < total; ++pad)
        buffer_[size_++] = '0';
    while (n > 0)
        buffer_[size_++] = digits[--n];
    buffer_[size_] = '\0';
    return *this;
}

Text& Text::bytes(const std::uint8_t* data, std::size_t count) {
    // Checking count first keeps 2 * count from wrapping around.
    if (count > kCapacity / 2 || !reserve(2 * count)) {
        ok_ = false;
        return *this;
    }
    bytes_to_text(data, buffer_.data() + size_, count);
    size_ += 2 * count;
    buffer_[size_] = '\0';
    return *this;
}

Text& Text::literal(const char* text) {
    const std::size_t n = std::strlen(text);
    if (!reserve(n)) return *this;
    std::memcpy(buffer_.data() + size_, text, n);
    size_ += n;
    buffer_[size_] = '\0';
    return *this;
}

} // namespace zarvel::hex
