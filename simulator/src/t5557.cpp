// T5557: page 0 holds the configuration (block 0), user data (blocks 1-6)
// and the password (block 7); page 1 the factory-locked traceability data
// (blocks 1-2). The reader's commands:
//   rdpage_t5557 (page, count)   the page read, from block 1 on
//   rd_t5557 (block, page, count) the direct read from any block
//   wr_t5557 (block, page, data) programs whole blocks from that block on;
//                                 wsc_t5557 is this command with block 7
//   lsc_t5557 (password)          the reader remembers it for later writes
// Field 2 of rd_t5557 and wr_t5557 carries the chip's page opcode and the
// lock bit (t5557::kPageBit, t5557::kLockBit).
#include "tag_commands.h"

namespace rfsim {

using namespace t5557;

namespace {

// Big-endian: bytes {0x12, 0x34, 0x56, 0x78} give 0x12345678. to_block below splits a value back
// the same way.
std::uint32_t to_value(const Bytes4& b) {
    return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
           static_cast<std::uint32_t>(b[2]) << 8 | b[3];
}

Bytes4 to_block(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

} // namespace

T5557::T5557(const Block& serial, const Block& password, bool password_mode)
    : traceability_(kFactoryTraceability), serial_(serial) {
    // set_password_mode reads the config, so the factory config must be stored before it runs.
    set_config(kFactoryConfig);
    page0_[kPasswordBlock] = password;
    set_password_mode(password_mode);
}

std::uint32_t T5557::config() const {
    return to_value(page0_[kConfigBlock]);
}

void T5557::set_config(std::uint32_t config) {
    page0_[kConfigBlock] = to_block(config);
}

void T5557::set_password_mode(bool on) {
    // Only the kPasswordMode bit changes; all other configuration bits are kept.
    set_config(on ? config() | kPasswordMode : config() & ~kPasswordMode);
}

bool T5557::password_known() const {
    // With password mode off any password counts as known. With it on, the last presented password
    // must equal block kPasswordBlock.
    return !password_mode() || remembered_ == page0_[kPasswordBlock];
}

T5557::Block T5557::page_block(unsigned page, unsigned n) const {
    // On page 1 only the traceability and serial blocks hold data; any other block number reads as
    // a zero block.
    if (page == 0) return page0_[n];
    if (n == kTraceabilityBlock) return traceability_;
    if (n == kSerialBlock) return serial_;
    return {};
}

std::uint8_t T5557::present_password(const Block& password) {
    // The password is remembered even when wrong, so a wrong presentation replaces an earlier
    // right one and locks the tag again.
    remembered_ = password;
    return password_known() ? ZARVEL_OK : ZARVEL_STATUS_WRONG_PASSWORD;
}

std::uint8_t T5557::write(unsigned page, unsigned first_block, std::span<const std::uint8_t> data,
                          bool lock) {
    // data must be a whole number of blocks; a partial block is a payload error before any range
    // check.
    if (data.size() % kBlockSize != 0) return ZARVEL_STATUS_BAD_PAYLOAD;
    const std::size_t count = data.size() / kBlockSize;
    // The range check comes before the empty case, so an empty write to an invalid block is still
    // out of range.
    if (page > 1 || first_block >= kBlocksPerPage || first_block + count > kBlocksPerPage)
        return ZARVEL_STATUS_OUT_OF_RANGE;
    if (count == 0) return ZARVEL_OK;
    // Page 1 is never writable. An unknown password refuses the write even for unlocked blocks.
    if (page == 1 || !password_known()) return ZARVEL_STATUS_WRITE_REFUSED;
    // All target blocks are checked before any byte is written, so a refused write leaves memory
    // unchanged.
    for (std::size_t i = 0; i < count; ++i)
        if (locked_[first_block + i]) return ZARVEL_STATUS_WRITE_REFUSED;
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t b = 0; b < kBlockSize; ++b)
            page0_[first_block + i][b] = data[kBlockSize * i + b];
        // The lock bit locks each block it writes, and the lock only takes effect for later
        // writes.
        if (lock) locked_[first_block + i] = true;
    }
    return ZARVEL_OK;
}

std::uint8_t T5557::read_page(unsigned page, std::size_t count,
                              std::vector<std::uint8_t>& out) const {
    std::size_t blocks = 0;
    // In password mode a page 0 read covers blocks 1 to kLastUserBlock. Without it the range runs
    // through block kPasswordBlock, so the password block becomes readable.
    if (page == 0) blocks = password_mode() ? kLastUserBlock : kPasswordBlock;
    if (page == 1) blocks = kSerialBlock;
    if (page > 1 || count > blocks * kBlockSize) return ZARVEL_STATUS_OUT_OF_RANGE;
    out.clear();
    // The read starts at block 1, byte 0, so block 0 is never returned here. A count of kBlockSize
    // + 1 gives all of block 1 and the first byte of block 2. A count of zero gives an empty reply
    // with ok status.
    for (std::size_t at = kBlockSize; out.size() < count; ++at)
        out.push_back(page_block(page, static_cast<unsigned>(at / kBlockSize))[at % kBlockSize]);
    return ZARVEL_OK;
}

std::uint8_t T5557::read_blocks(unsigned page, unsigned first_block, std::size_t count,
                                std::vector<std::uint8_t>& out) const {
    const std::size_t start = std::size_t{first_block} * kBlockSize;
    // count is in bytes and need not be a whole number of blocks, but the read must end within the
    // page.
    if (page > 1 || first_block >= kBlocksPerPage || start + count > kBlocksPerPage * kBlockSize)
        return ZARVEL_STATUS_OUT_OF_RANGE;
    // Page 0 reads need a known password. Page 1 and page reads through read_page never check it.
    if (page == 0 && !password_known()) return ZARVEL_STATUS_READ_REFUSED;
    out.clear();
    for (std::size_t at = start; at < start + count; ++at)
        out.push_back(page_block(page, static_cast<unsigned>(at / kBlockSize))[at % kBlockSize]);
    return ZARVEL_OK;
}

bool T5557::memory_equals(const T5557& other) const {
    // The remembered password is not compared; only tag memory and lock bits are.
    return page0_ == other.page0_ && locked_ == other.locked_ &&
           traceability_ == other.traceability_ && serial_ == other.serial_;
}

namespace detail {

namespace {

// Each entry pairs a command code and name with its payload form. Its handler answers no_tag when
// the tag is not a T5557.
const TagCommand kCommands[] = {
    {0x0223,
     "rdpage_t5557",
     {.digits = {2, 2}},
     [](Tag& tag, const Args& a) {
         return on<T5557>(tag, [&](T5557& t) {
             std::vector<std::uint8_t> data;
             // Field 1 is the page and field 2 the byte count.
             const auto s = t.read_page(a.numbers[0], a.numbers[1], data);
             return read_reply(s, std::move(data));
         });
     }},
    {0x0222,
     "rd_t5557",
     {.digits = {2, 2, 2}},
     [](Tag& tag, const Args& a) {
         return on<T5557>(tag, [&](T5557& t) {
             std::vector<std::uint8_t> data;
             // Field 1 is the first block and field 3 the byte count. The page comes from field 2
             // masked with kPageBit.
             const auto s =
                 t.read_blocks(a.numbers[1] & kPageBit, a.numbers[0], a.numbers[2], data);
             return read_reply(s, std::move(data));
         });
     }},
    {0x0221,
     "wr_t5557",
     {.digits = {2, 2}, .bytes = kAnyBytes},
     [](Tag& tag, const Args& a) {
         return on<T5557>(tag, [&](T5557& t) {
             // The byte string is the block data, and field 2 carries both the page bit and the
             // lock bit.
             const unsigned field2 = a.numbers[1];
             return Reply{
                 t.write(field2 & kPageBit, a.numbers[0], a.bytes, (field2 & kLockBit) != 0), {}};
         });
     }},
    {0x0220,
     "lsc_t5557",
     {.bytes = 4},
     [](Tag& tag, const Args& a) {
         return on<T5557>(tag, [&](T5557& t) {
             // The payload form asks for exactly 4 bytes, so first_bytes never runs past the
             // payload.
             return Reply{t.present_password(first_bytes<4>(a.bytes)), {}};
         });
     }},
};

} // namespace

// Returns a view of the static table, which lives for the whole program.
std::span<const TagCommand> t5557_commands() {
    return kCommands;
}

} // namespace detail
} // namespace rfsim
