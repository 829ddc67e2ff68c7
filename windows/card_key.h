// The arithmetic the tests need to issue cards the way a card programming
// station does: the bit-serial CRC-8 and CRC-16, the card password derived
// from a card serial, and the CRC seeds in force.
//
// It is written here on purpose rather than taken from the key-card library:
// a card issued with these values is accepted only when the DLL derives the
// same password, so a DLL using other seeds (a lost environment setting, a
// build with other defaults) fails the tests instead of agreeing with itself.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace wintest {

using Serial4 = std::array<std::uint8_t, 4>;
using Password4 = std::array<std::uint8_t, 4>;

// Bit-serial CRC, bits least significant first, no final XOR.
inline std::uint32_t crc(const std::uint8_t* data, std::size_t length, std::uint32_t seed,
                         std::uint32_t polynomial) {
    std::uint32_t reg = seed;
    for (std::size_t i = 0; i < length; ++i) {
        std::uint32_t byte = data[i];
        for (int bit = 0; bit < 8; ++bit) {
            const std::uint32_t mix = (reg ^ byte) & 1u;
            reg >>= 1;
            byte >>= 1;
            if (mix != 0) reg ^= polynomial;
        }
    }
    return reg;
}

inline std::uint8_t crc8(const std::uint8_t* data, std::size_t length, std::uint32_t seed) {
    return static_cast<std::uint8_t>(crc(data, length, seed, 0x8C));
}

inline std::uint16_t crc16(const std::uint8_t* data, std::size_t length, std::uint32_t seed) {
    return static_cast<std::uint16_t>(crc(data, length, seed, 0x8408));
}

struct Seeds {
    std::uint32_t crc8;
    std::uint32_t crc16;
};

// CRC-8 of the serial, low and high byte of its CRC-16, then 0x00. An
// SLE4442 card takes the first three bytes as its security code.
inline Password4 card_password(const Serial4& serial, const Seeds& seeds) {
    const std::uint16_t c16 = crc16(serial.data(), serial.size(), seeds.crc16);
    return {crc8(serial.data(), serial.size(), seeds.crc8), static_cast<std::uint8_t>(c16 & 0xFF),
            static_cast<std::uint8_t>(c16 >> 8), 0x00};
}

// A seed setting: decimal, or hex after 0x; nothing when malformed or above
// `max`.
inline std::optional<std::uint32_t> parse_seed(const char* text, std::uint32_t max) {
    if (text == nullptr || *text == '\0') return std::nullopt;
    const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* digits = hex ? text + 2 : text;
    if (*digits == '\0') return std::nullopt;
    char* end = nullptr;
    const unsigned long value = std::strtoul(digits, &end, hex ? 16 : 10);
    if (*end != '\0' || value > max) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// The seeds the DLL must be using: given on the command line as
// "--seeds CRC8 CRC16" (the run then also hands them to the DLL through the
// environment), else the environment settings BRISAL_CRC8_SEED and
// BRISAL_CRC16_SEED, else the build's defaults (the same CMake cache
// variables the DLL was built with). Nothing when a setting is malformed.
inline std::optional<Seeds> expected_seeds(int argc, char** argv) {
    Seeds seeds{KIT_TEST_CRC8_SEED, KIT_TEST_CRC16_SEED};
    const char* crc8_text = std::getenv("BRISAL_CRC8_SEED");
    const char* crc16_text = std::getenv("BRISAL_CRC16_SEED");
    for (int i = 1; i + 2 < argc; ++i) {
        if (std::strcmp(argv[i], "--seeds") == 0) {
            crc8_text = argv[i + 1];
            crc16_text = argv[i + 2];
        }
    }
    if (crc8_text != nullptr) {
        const auto value = parse_seed(crc8_text, 0xFF);
        if (!value) return std::nullopt;
        seeds.crc8 = *value;
    }
    if (crc16_text != nullptr) {
        const auto value = parse_seed(crc16_text, 0xFFFF);
        if (!value) return std::nullopt;
        seeds.crc16 = *value;
    }
    return seeds;
}

// Hex text of bytes, for messages.
inline std::string hex(const std::uint8_t* bytes, std::size_t count) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

// Bytes of hex text (upper or lower case); nothing when the text is not
// exactly 2 x N hex digits.
template <std::size_t N> std::optional<std::array<std::uint8_t, N>> parse_hex(const char* text) {
    if (text == nullptr || std::strlen(text) != 2 * N) return std::nullopt;
    std::array<std::uint8_t, N> bytes{};
    for (std::size_t i = 0; i < 2 * N; ++i) {
        const char c = text[i];
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        if (v < 0) return std::nullopt;
        bytes[i / 2] = static_cast<std::uint8_t>(bytes[i / 2] << 4 | v);
    }
    return bytes;
}

} // namespace wintest
