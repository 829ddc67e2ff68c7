// Bit-serial CRC-8 (reflected polynomial 0x8C, as 1-Wire devices use) and
// CRC-16 (reflected CCITT polynomial 0x8408), started from a seed, with no
// final XOR and no reflection of the result. With seed 0 they are the
// catalogue's CRC-8/MAXIM and CRC-16/KERMIT.
#pragma once

#include <cstdint>

namespace brisal {

// CRC-8 of `length` bytes at `data` from `seed`. A length of 0 or less
// returns the seed unchanged.
std::uint32_t crc8(const std::uint8_t* data, std::int32_t length, std::uint32_t seed);

// CRC-16 of `length` bytes at `data` from `seed`. A length of 0 or less
// returns the seed unchanged.
std::uint32_t crc16(const std::uint8_t* data, std::int32_t length, std::uint32_t seed);

} // namespace brisal
