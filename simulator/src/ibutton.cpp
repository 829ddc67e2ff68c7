// iButtons: the 64-bit ROM ID that rdid_ib reads from either device.
#include "tag_commands.h"

namespace rfsim {

namespace ibutton {

// This is the 1-Wire CRC-8. Bits are taken least significant first, and 0x8C is the reflected form
// of x^8 + x^5 + x^4 + 1.
std::uint8_t crc8(std::span<const std::uint8_t> bytes) {
    std::uint8_t crc = 0;
    for (std::uint8_t byte : bytes) {
        for (int bit = 0; bit < 8; ++bit) {
            const bool mix = ((crc ^ byte) & 1) != 0;
            crc = static_cast<std::uint8_t>(crc >> 1);
            byte = static_cast<std::uint8_t>(byte >> 1);
            if (mix) crc ^= 0x8C;
        }
    }
    return crc;
}

// Byte 0 is the family code, the serial follows from byte 1, and byte 7 is the CRC over bytes 0 to
// 6.
RomId rom_id(std::uint8_t family, const Serial& serial) {
    RomId id{};
    id[0] = family;
    for (std::size_t i = 0; i < serial.size(); ++i)
        id[1 + i] = serial[i];
    id[7] = crc8(std::span(id).first(7));
    return id;
}

} // namespace ibutton

namespace detail {

namespace {

const TagCommand kCommands[] = {
    {0x1023,
     "rdid_ib",
     {},
     [](Tag& tag, const Args&) {
         ibutton::RomId id;
         // Only the two iButton types have a ROM ID; any other tag in the field answers as if no
         // tag were there.
         if (auto* t = std::get_if<Ds1991>(&tag))
             id = t->rom_id();
         else if (auto* t2 = std::get_if<Ds1992>(&tag))
             id = t2->rom_id();
         else
             return Reply{ZARVEL_STATUS_NO_TAG, {}};
         return Reply{ZARVEL_OK, {id.begin(), id.end()}};
     }},
};

} // namespace

std::span<const TagCommand> ibutton_commands() {
    return kCommands;
}

} // namespace detail
} // namespace rfsim
