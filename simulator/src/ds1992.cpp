// DS1992: 128 bytes of NVRAM with no password. The reader hides the chip's
// scratchpad: rd_ib92 and wr_ib92 reach the memory at a two-byte address.
#include "tag_commands.h"

namespace rfsim {

using namespace ds1992;

// Takes count bytes starting at address. Address is checked first so that kMemorySize - address
// cannot wrap, and an oversized count is then refused cleanly. An address equal to kMemorySize
// passes only with count 0 and yields no bytes.
std::uint8_t Ds1992::read(unsigned address, std::size_t count,
                          std::vector<std::uint8_t>& out) const {
    if (address > kMemorySize || count > kMemorySize - address) return ZARVEL_STATUS_OUT_OF_RANGE;
    out.assign(memory_.begin() + address, memory_.begin() + address + count);
    return ZARVEL_OK;
}

std::uint8_t Ds1992::write(unsigned address, std::span<const std::uint8_t> data) {
    // This uses the same bounds rule as read: the whole run must fit in memory or nothing is
    // written, so a partial write never happens.
    if (address > kMemorySize || data.size() > kMemorySize - address)
        return ZARVEL_STATUS_OUT_OF_RANGE;
    std::copy(data.begin(), data.end(), memory_.begin() + address);
    return ZARVEL_OK;
}

namespace detail {

namespace {

const TagCommand kCommands[] = {
    {0x1122,
     "rd_ib92",
     {.digits = {4, 2}},
     [](Tag& tag, const Args& a) {
         // rd_ib92's two numbers are a four-digit address and a two-digit count.
         return on<Ds1992>(tag, [&](Ds1992& t) {
             std::vector<std::uint8_t> data;
             const auto s = t.read(a.numbers[0], a.numbers[1], data);
             return read_reply(s, std::move(data));
         });
     }},
    {0x1121,
     "wr_ib92",
     {.digits = {4}, .bytes = kAnyBytes},
     [](Tag& tag, const Args& a) {
         return on<Ds1992>(tag, [&](Ds1992& t) {
             return Reply{t.write(a.numbers[0], a.bytes), {}};
         });
     }},
};

} // namespace

std::span<const TagCommand> ds1992_commands() {
    return kCommands;
}

} // namespace detail
} // namespace rfsim
