// The key record's checksum and the seeds check shared by every family.
#pragma once

#include <cstdint>

#include "crc.h"
#include "seeds.h"

namespace brisal {

inline constexpr std::int32_t kRecordSize = 24;
inline constexpr std::int32_t kSettingsError = -1;
inline constexpr std::int32_t kBadChecksum = 255;

// Sets byte 23 to the CRC-8 of bytes 0 to 22.
inline void seal(std::uint8_t* record, const Seeds& seeds) {
    record[kRecordSize - 1] = static_cast<std::uint8_t>(crc8(record, kRecordSize - 1, seeds.crc8));
}

// Whether the CRC-8 over all 24 bytes is 0.
inline bool is_valid(const std::uint8_t* record, const Seeds& seeds) {
    return crc8(record, kRecordSize, seeds.crc8) == 0;
}

} // namespace brisal
