// The CRC seeds: the installation's site key. They decide every card
// password and the key-record checksum, so cards written under one pair of
// seeds can be read and rewritten only under the same pair.
//
// The build's defaults come from the CMake cache variables BRISAL_CRC8_SEED
// and BRISAL_CRC16_SEED; the environment variables of the same names
// (decimal or 0x-hex) override them at run time. Seeds are never logged,
// printed or returned through an export.
#pragma once

#include <cstdint>
#include <optional>

namespace brisal {

struct Seeds {
    std::uint32_t crc8;  // 0 to 255
    std::uint32_t crc16; // 0 to 65535
};

// The seeds in force, or nothing when an environment override is malformed
// or out of range (the exports then refuse to work rather than use another
// key).
std::optional<Seeds> current_seeds();

// Parses a seed setting: decimal or 0x-hex, at most `max`. Nothing when
// malformed or out of range.
std::optional<std::uint32_t> parse_seed(const char* text, std::uint32_t max);

} // namespace brisal
