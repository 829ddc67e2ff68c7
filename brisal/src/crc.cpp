/*
 * Both CRCs run through one bit-serial loop that takes each byte low bit first and differs only in
 * the polynomial passed in.
 */
#include "crc.h"

namespace brisal {
namespace {

std::uint32_t crc(const std::uint8_t* data, std::int32_t length, std::uint32_t seed,
                  std::uint32_t polynomial) {
    std::uint32_t reg = seed;
    for (std::int32_t i = 0; i < length; ++i) {
        std::uint32_t byte = data[i];
        for (int bit = 0; bit < 8; ++bit) {
            // When the register's low bit differs from the data bit, the polynomial is XORed in
            // after the right shift.
            const std::uint32_t mix = (reg ^ byte) & 1u;
            reg >>= 1;
            byte >>= 1;
            if (mix != 0) reg ^= polynomial;
        }
    }
    return reg;
}

} // namespace

std::uint32_t crc8(const std::uint8_t* data, std::int32_t length, std::uint32_t seed) {
    return crc(data, length, seed, 0x8C);
}

std::uint32_t crc16(const std::uint8_t* data, std::int32_t length, std::uint32_t seed) {
    return crc(data, length, seed, 0x8408);
}

} // namespace brisal
