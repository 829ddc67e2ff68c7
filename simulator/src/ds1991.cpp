// DS1991 MultiKey: three subkeys of 64 bytes (ID, password, secure data) and
// a 64-byte scratchpad. The address byte picks the subkey in bits 7-6 and
// the offset in bits 5-0. The chip takes a subkey's password with each
// access; the simulated reader keeps the last lsc_ib91 block (ID and
// password) and sends it along. As on the chip, a read without the right
// password gives random-looking data where the secure data would be, and a
// write with the wrong one writes nothing.
#include "tag_commands.h"

#include <algorithm>

namespace rfsim {

using namespace ds1991;

namespace {

std::array<std::uint8_t, kLoginSize> login_block(const Ds1991::Subkey& k) {
    std::array<std::uint8_t, kLoginSize> block{};
    std::copy(k.id.begin(), k.id.end(), block.begin());
    std::copy(k.password.begin(), k.password.end(), block.begin() + kIdSize);
    return block;
}

} // namespace

std::uint8_t Ds1991::login(std::span<const std::uint8_t, kLoginSize> block) {
    login_.emplace();
    std::copy(block.begin(), block.end(), login_->begin());
    for (unsigned i = 0; i < kSubkeys; ++i)
        if (has_access(i)) return ZARVEL_OK;
    return ZARVEL_STATUS_WRONG_PASSWORD;
}

bool Ds1991::has_access(unsigned subkey) const {
    if (subkey == kScratchpad) return true;
    return subkey < kSubkeys && login_ && *login_ == login_block(subkeys_[subkey]);
}

std::uint8_t Ds1991::read(unsigned address, std::size_t count, std::vector<std::uint8_t>& out) {
    const unsigned s = (address >> kSubkeyShift) & 3;
    const std::size_t offset = address & kOffsetMask;
    if (address > 0xFF || offset + count > kSubkeySize) return ZARVEL_STATUS_OUT_OF_RANGE;
    out.clear();
    const bool access = has_access(s);
    for (std::size_t at = offset; at < offset + count; ++at) {
        if (s == kScratchpad) {
            out.push_back(scratchpad_[at]);
        } else if (at < kPasswordOffset) {
            out.push_back(subkeys_[s].id[at - kIdOffset]);
        } else if (at < kDataOffset) {
            out.push_back(0);
        } else if (access) {
            out.push_back(subkeys_[s].data[at - kDataOffset]);
        } else {
            noise_ ^= noise_ << 13;
            noise_ ^= noise_ >> 17;
            noise_ ^= noise_ << 5;
            out.push_back(static_cast<std::uint8_t>(noise_ >> 11));
        }
    }
    return ZARVEL_OK;
}

std::uint8_t Ds1991::write(unsigned address, std::span<const std::uint8_t> data) {
    const unsigned s = (address >> kSubkeyShift) & 3;
    const std::size_t offset = address & kOffsetMask;
    if (address > 0xFF || offset + data.size() > kSubkeySize) return ZARVEL_STATUS_OUT_OF_RANGE;
    if (data.empty()) return ZARVEL_OK;
    if (s == kScratchpad) {
        std::copy(data.begin(), data.end(), scratchpad_.begin() + static_cast<long>(offset));
        return ZARVEL_OK;
    }
    if (offset < kDataOffset || !has_access(s)) return ZARVEL_STATUS_WRITE_REFUSED;
    std::copy(data.begin(), data.end(),
              subkeys_[s].data.begin() + static_cast<long>(offset - kDataOffset));
    return ZARVEL_OK;
}

std::uint8_t Ds1991::write_password(unsigned selector, const Id& id, const Password& password,
                                    std::vector<std::uint8_t>& old_id) {
    const unsigned s = (selector >> kSubkeyShift) & 3;
    if (selector > 0xFF || s >= kSubkeys) return ZARVEL_STATUS_OUT_OF_RANGE;
    Subkey& k = subkeys_[s];
    old_id.assign(k.id.begin(), k.id.end());
    k.id = id;
    k.password = password;
    k.data.fill(0);
    return ZARVEL_OK;
}

bool Ds1991::memory_equals(const Ds1991& other) const {
    return serial_ == other.serial_ && subkeys_ == other.subkeys_ &&
           scratchpad_ == other.scratchpad_;
}

namespace detail {

namespace {

const TagCommand kCommands[] = {
    {0x1020,
     "lsc_ib91",
     {.bytes = kLoginSize},
     [](Tag& tag, const Args& a) {
         return on<Ds1991>(tag, [&](Ds1991& t) {
             return Reply{
                 t.login(std::span<const std::uint8_t, kLoginSize>(a.bytes.data(), kLoginSize)),
                 {}};
         });
     }},
    {0x1022,
     "rd_ib91",
     {.digits = {2, 2}},
     [](Tag& tag, const Args& a) {
         return on<Ds1991>(tag, [&](Ds1991& t) {
             std::vector<std::uint8_t> data;
             const auto s = t.read(a.numbers[0], a.numbers[1], data);
             return read_reply(s, std::move(data));
         });
     }},
    {0x1021,
     "wr_ib91",
     {.digits = {2}, .bytes = kAnyBytes},
     [](Tag& tag, const Args& a) {
         return on<Ds1991>(tag, [&](Ds1991& t) {
             return Reply{t.write(a.numbers[0], a.bytes), {}};
         });
     }},
    // Answers with the subkey's former ID, as the chip sends it before it
    // takes the new one.
    {0x1024,
     "wsc_ib91",
     {.digits = {2}, .bytes = kLoginSize},
     [](Tag& tag, const Args& a) {
         return on<Ds1991>(tag, [&](Ds1991& t) {
             std::vector<std::uint8_t> old_id;
             const auto s = t.write_password(a.numbers[0], first_bytes<kIdSize>(a.bytes),
                                             first_bytes<kPasswordSize>(a.bytes, kIdSize), old_id);
             return read_reply(s, std::move(old_id));
         });
     }},
};

} // namespace

std::span<const TagCommand> ds1991_commands() {
    return kCommands;
}

} // namespace detail
} // namespace rfsim
