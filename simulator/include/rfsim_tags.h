// Virtual RF tags: the memory layout of each tag family as named constants,
// and a model of each chip as the simulated reader drives it.
//
// Each model keeps the chip's memory (what a tag file stores) apart from its
// volatile state (a login, a password the reader remembers), which is lost
// when the tag leaves the field or the field is switched off (power_up()).
// The chip operations return a status byte of rfsim::status and change
// nothing when they refuse. Accessors without a status (word(), block(), ...)
// reach the memory directly, with no access rule: they are for tests and
// tag files.
//
// Byte order: a 4-byte word or block is kept as the 4 bytes the reader sends
// for it, in that order. EM4150 words travel least significant byte first
// (byte 0 holds bits 0-7); T5557 blocks travel most significant byte first
// (byte 0 holds bits 31-24), as each chip sends its bits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "rfsim_status.h"

namespace rfsim {

using Bytes4 = std::array<std::uint8_t, 4>;

// ---- EM4100: read-only, a 5-byte ID ---------------------------------------

namespace em4100 {
inline constexpr std::size_t kIdSize = 5; // version/customer byte, then the 32-bit number
inline constexpr std::array<std::uint8_t, kIdSize> kDefaultId = {0x00, 0x00, 0x00, 0x00, 0x01};
} // namespace em4100

class Em4100 {
  public:
    using Id = std::array<std::uint8_t, em4100::kIdSize>;
    explicit Em4100(const Id& id = em4100::kDefaultId) : id_(id) {}

    const Id& id() const { return id_; }
    Id& id() { return id_; }
    void power_up() {}
    bool memory_equals(const Em4100& other) const { return id_ == other.id_; }

  private:
    Id id_;
};

// ---- EM4150: 34 words of 32 bits -------------------------------------------

namespace em4150 {
inline constexpr int kWords = 34;
inline constexpr int kPasswordWord = 0;   // write-only: never readable, set by change_password
inline constexpr int kProtectionWord = 1; // read-protected and write-inhibited ranges
inline constexpr int kControlWord = 2;    // read range, password check, read after write
inline constexpr int kFirstUserWord = 3;
inline constexpr int kLastUserWord = 31;
inline constexpr int kSerialWord = 32;   // factory serial (laser ROM), what rdid_4150 returns
inline constexpr int kDeviceIdWord = 33; // device identification (laser ROM)

// Protection word: bits 0-7 first and 8-15 last read-protected word, bits
// 16-23 first and 24-31 last write-inhibited word (each range inclusive,
// empty when first > last).
inline constexpr int kFirstReadProtectedShift = 0;
inline constexpr int kLastReadProtectedShift = 8;
inline constexpr int kFirstWriteInhibitedShift = 16;
inline constexpr int kLastWriteInhibitedShift = 24;

// Control word: bits 0-7 first and 8-15 last word of the default read
// (not used by the reader's commands), bit 16 password check (every user-word
// write needs a login), bit 17 read after write.
inline constexpr std::uint32_t kPasswordCheck = 1u << 16;
inline constexpr std::uint32_t kReadAfterWrite = 1u << 17;

// Factory state: password 00000000; protection 00000000 (both ranges cover
// only word 0, which is never readable or writable anyway); control
// 00011F03 (default read of words 3-31, password check on).
inline constexpr std::uint32_t kFactoryProtection = 0x00000000;
inline constexpr std::uint32_t kFactoryControl = 0x00011F03;
inline constexpr Bytes4 kFactoryPassword = {0x00, 0x00, 0x00, 0x00};
inline constexpr Bytes4 kFactoryDeviceId = {0x50, 0x41, 0x00, 0x00};
inline constexpr Bytes4 kDefaultSerial = {0x00, 0x00, 0x00, 0x01};
} // namespace em4150

class Em4150 {
  public:
    using Word = Bytes4;
    // A factory-fresh tag with this serial and password.
    explicit Em4150(const Word& serial = em4150::kDefaultSerial,
                    const Word& password = em4150::kFactoryPassword);

    // Word n (0 to 33) as stored; throws std::out_of_range past word 33.
    const Word& word(int n) const { return words_.at(static_cast<std::size_t>(n)); }
    Word& word(int n) { return words_.at(static_cast<std::size_t>(n)); }
    // Word n as a number (byte 0 holds bits 0-7).
    std::uint32_t value(int n) const;
    void set_value(int n, std::uint32_t value);

    Word& serial() { return word(em4150::kSerialWord); }
    const Word& serial() const { return word(em4150::kSerialWord); }
    Word& password() { return word(em4150::kPasswordWord); }
    const Word& password() const { return word(em4150::kPasswordWord); }
    bool password_check() const { return (value(em4150::kControlWord) & em4150::kPasswordCheck); }
    void set_password_check(bool on);
    bool read_protected(int n) const;
    bool write_inhibited(int n) const;
    bool logged_in() const { return logged_in_; }

    // Login: succeeds when `password` equals word 0; a wrong one logs out.
    std::uint8_t login(const Word& password);
    // Writes whole words from `first_word` on, all or nothing. Words 0, 32
    // and 33 are never written, nor write-inhibited words; words 1 and 2
    // always need a login, user words 3-31 need one while the password check
    // is on.
    std::uint8_t write(unsigned first_word, std::span<const std::uint8_t> data);
    // Reads `count` bytes from `first_word` on (any count; a partial last word
    // gives its first bytes). Word 0 reads as zeros, read-protected words too
    // unless logged in. Past word 33: out_of_range, no data.
    std::uint8_t read(unsigned first_word, std::size_t count, std::vector<std::uint8_t>& out) const;
    // Replaces the password when `current` equals it; no login needed.
    std::uint8_t change_password(const Word& current, const Word& next);
    void power_up() { logged_in_ = false; }
    bool memory_equals(const Em4150& other) const { return words_ == other.words_; }

  private:
    std::array<Word, em4150::kWords> words_{};
    bool logged_in_ = false;
};

// ---- T5557: two pages of 8 blocks of 32 bits --------------------------------

namespace t5557 {
inline constexpr int kBlocksPerPage = 8;
inline constexpr int kBlockSize = 4;
// Page 0
inline constexpr int kConfigBlock = 0;
inline constexpr int kFirstUserBlock = 1;
inline constexpr int kLastUserBlock = 6;
inline constexpr int kPasswordBlock = 7; // user data when password mode is off
// Page 1: 64 bits of factory-locked traceability data in blocks 1 and 2;
// blocks 0 and 3-7 read as zero.
inline constexpr int kTraceabilityBlock = 1; // ACL E0, manufacturer 15, chip id, revision
inline constexpr int kSerialBlock = 2;       // year, quarter, lot, wafer, die: the kit's serial

// Configuration block bits.
inline constexpr std::uint32_t kPasswordMode = 0x00000010;
inline constexpr std::uint32_t kAnswerOnRequest = 0x00000200;
inline constexpr int kMaxBlockShift = 5; // MAXBLK = (config >> 5) & 7
// The usual factory configuration: RF/32, Manchester, MAXBLK 7, password
// mode off.
inline constexpr std::uint32_t kFactoryConfig = 0x000880E8;
inline constexpr Bytes4 kFactoryTraceability = {0xE0, 0x15, 0x00, 0x00};
inline constexpr Bytes4 kDefaultSerial = {0x00, 0x00, 0x00, 0x01};

// Field 2 of the reader's write and read requests (field 1 is the first
// block): bits 1-0 are the chip's page opcode (10 page 0, 11 page 1), so bit
// 0 picks the page and bit 1 is not looked at; bit 2 sets the lock bit of
// every block written.
inline constexpr unsigned kPageBit = 0x01;
inline constexpr unsigned kLockBit = 0x04;
} // namespace t5557

class T5557 {
  public:
    using Block = Bytes4;
    // A tag with this serial (page-1 block 2), factory configuration, and
    // the password in block 7; password mode on when `password_mode`.
    explicit T5557(const Block& serial = t5557::kDefaultSerial, const Block& password = {},
                   bool password_mode = false);

    // Page-0 block n (0 to 7); throws std::out_of_range past block 7.
    const Block& block(int n) const { return page0_.at(static_cast<std::size_t>(n)); }
    Block& block(int n) { return page0_.at(static_cast<std::size_t>(n)); }
    bool locked(int n) const { return locked_.at(static_cast<std::size_t>(n)); }
    void set_locked(int n, bool on) { locked_.at(static_cast<std::size_t>(n)) = on; }
    Block& traceability() { return traceability_; }
    const Block& traceability() const { return traceability_; }
    Block& serial() { return serial_; }
    const Block& serial() const { return serial_; }
    std::uint32_t config() const;
    void set_config(std::uint32_t config);
    bool password_mode() const { return (config() & t5557::kPasswordMode) != 0; }
    void set_password_mode(bool on);
    Block& password() { return block(t5557::kPasswordBlock); }
    const Block& password() const { return block(t5557::kPasswordBlock); }

    // The reader remembers the password for later writes. Reports
    // wrong_password when password mode is on and it does not match.
    std::uint8_t present_password(const Block& password);
    // Programs whole blocks from `first_block` of `page` on, all or nothing:
    // page 1 is never programmable, locked blocks never reprogrammed, and in
    // password mode the remembered password must match block 7. `lock` also
    // sets the lock bit of each block written.
    std::uint8_t write(unsigned page, unsigned first_block, std::span<const std::uint8_t> data,
                       bool lock);
    // The page read: `count` bytes of the page from block 1 on. Page 0 gives
    // blocks 1-7 (blocks 1-6 in password mode, block 7 being the password);
    // page 1 gives blocks 1-2. More than that: out_of_range.
    std::uint8_t read_page(unsigned page, std::size_t count, std::vector<std::uint8_t>& out) const;
    // The direct read: `count` bytes from `first_block` of `page` on, within
    // its 8 blocks. In password mode page 0 needs the remembered password.
    std::uint8_t read_blocks(unsigned page, unsigned first_block, std::size_t count,
                             std::vector<std::uint8_t>& out) const;
    void power_up() { remembered_.reset(); }
    bool memory_equals(const T5557& other) const;

  private:
    bool password_known() const;
    Block page_block(unsigned page, unsigned n) const;

    std::array<Block, t5557::kBlocksPerPage> page0_{};
    std::array<bool, t5557::kBlocksPerPage> locked_{};
    Block traceability_{};
    Block serial_{};
    std::optional<Block> remembered_;
};

// ---- iButtons: 64-bit ROM ID ---------------------------------------------

namespace ibutton {
using RomId = std::array<std::uint8_t, 8>; // family, 48-bit serial (low byte first), CRC-8
using Serial = std::array<std::uint8_t, 6>;
inline constexpr Serial kDefaultSerial = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
// The 1-Wire CRC-8: x^8 + x^5 + x^4 + 1, bits least significant first,
// register from 0, no final XOR.
std::uint8_t crc8(std::span<const std::uint8_t> bytes);
// Family code, serial, then the CRC-8 of those seven bytes.
RomId rom_id(std::uint8_t family, const Serial& serial);
} // namespace ibutton

// ---- DS1991 MultiKey: three password-protected subkeys and a scratchpad ---

namespace ds1991 {
inline constexpr std::uint8_t kFamily = 0x02;
inline constexpr int kSubkeys = 3;
inline constexpr std::size_t kSubkeySize = 64;
inline constexpr std::size_t kIdOffset = 0;
inline constexpr std::size_t kIdSize = 8;
inline constexpr std::size_t kPasswordOffset = 8; // never readable
inline constexpr std::size_t kPasswordSize = 8;
inline constexpr std::size_t kDataOffset = 16; // secure data
inline constexpr std::size_t kDataSize = 48;
inline constexpr std::size_t kScratchpadSize = 64;
// Address byte: bits 7-6 pick the subkey (0-2) or the scratchpad (3), bits
// 5-0 the offset within its 64 bytes.
inline constexpr int kSubkeyShift = 6;
inline constexpr unsigned kOffsetMask = 0x3F;
inline constexpr unsigned kScratchpad = 3;
// The login block: a subkey's ID, then its password.
inline constexpr std::size_t kLoginSize = kIdSize + kPasswordSize;
} // namespace ds1991

class Ds1991 {
  public:
    using Id = std::array<std::uint8_t, ds1991::kIdSize>;
    using Password = std::array<std::uint8_t, ds1991::kPasswordSize>;
    struct Subkey {
        Id id{};
        Password password{};
        std::array<std::uint8_t, ds1991::kDataSize> data{};
        bool operator==(const Subkey&) const = default;
    };
    using Scratchpad = std::array<std::uint8_t, ds1991::kScratchpadSize>;

    // A blank device: IDs, passwords, data and scratchpad all zero.
    explicit Ds1991(const ibutton::Serial& serial = ibutton::kDefaultSerial) : serial_(serial) {}

    ibutton::RomId rom_id() const { return ibutton::rom_id(ds1991::kFamily, serial_); }
    ibutton::Serial& serial() { return serial_; }
    const ibutton::Serial& serial() const { return serial_; }
    // Subkey i (0 to 2); throws std::out_of_range past 2.
    Subkey& subkey(int i) { return subkeys_.at(static_cast<std::size_t>(i)); }
    const Subkey& subkey(int i) const { return subkeys_.at(static_cast<std::size_t>(i)); }
    Scratchpad& scratchpad() { return scratchpad_; }
    const Scratchpad& scratchpad() const { return scratchpad_; }

    // The reader remembers the 16-byte block (ID, password) and uses it for
    // every later subkey access. Reports wrong_password when no subkey has
    // both that ID and that password.
    std::uint8_t login(std::span<const std::uint8_t, ds1991::kLoginSize> block);
    bool has_access(unsigned subkey) const;
    // Reads within one subkey (or the scratchpad). A subkey gives its ID, the
    // password as zeros, and its secure data, or random-looking bytes in
    // place of the data without the subkey's login (status ok, as the chip).
    std::uint8_t read(unsigned address, std::size_t count, std::vector<std::uint8_t>& out);
    // Writes within one subkey's secure data (with its login) or anywhere in
    // the scratchpad, all or nothing.
    std::uint8_t write(unsigned address, std::span<const std::uint8_t> data);
    // Gives subkey `selector >> 6` a new ID and password and erases its data;
    // needs no login. `old_id` receives the ID it had.
    std::uint8_t write_password(unsigned selector, const Id& id, const Password& password,
                                std::vector<std::uint8_t>& old_id);
    void power_up() { login_.reset(); }
    bool memory_equals(const Ds1991& other) const;

  private:
    ibutton::Serial serial_;
    std::array<Subkey, ds1991::kSubkeys> subkeys_{};
    Scratchpad scratchpad_{};
    std::optional<std::array<std::uint8_t, ds1991::kLoginSize>> login_;
    std::uint32_t noise_ = 0x2545F491;
};

// ---- DS1992: 128 bytes of NVRAM ------------------------------------------

namespace ds1992 {
inline constexpr std::uint8_t kFamily = 0x08;
inline constexpr std::size_t kMemorySize = 128; // 4 pages of 32 bytes
} // namespace ds1992

class Ds1992 {
  public:
    using Memory = std::array<std::uint8_t, ds1992::kMemorySize>;
    // A blank device: memory all zero.
    explicit Ds1992(const ibutton::Serial& serial = ibutton::kDefaultSerial) : serial_(serial) {}

    ibutton::RomId rom_id() const { return ibutton::rom_id(ds1992::kFamily, serial_); }
    ibutton::Serial& serial() { return serial_; }
    const ibutton::Serial& serial() const { return serial_; }
    Memory& memory() { return memory_; }
    const Memory& memory() const { return memory_; }

    // Reads or writes within the 128 bytes; past the end: out_of_range.
    std::uint8_t read(unsigned address, std::size_t count, std::vector<std::uint8_t>& out) const;
    std::uint8_t write(unsigned address, std::span<const std::uint8_t> data);
    void power_up() {}
    bool memory_equals(const Ds1992& other) const {
        return serial_ == other.serial_ && memory_ == other.memory_;
    }

  private:
    ibutton::Serial serial_;
    Memory memory_{};
};

// ---- Any tag --------------------------------------------------------------

using Tag = std::variant<Em4100, Em4150, T5557, Ds1991, Ds1992>;

// The tag file's name of the tag's kind: em4100, em4150, t5557, ds1991,
// ds1992.
const char* tag_type_name(const Tag& tag);
// The kind and serial, e.g. "em4150 serial 1A2B3C4D".
std::string describe(const Tag& tag);
// True when both are the same kind with the same memory (volatile state
// such as a login is not compared).
bool same_memory(const Tag& a, const Tag& b);
// The tag leaves the field and comes back: it loses its login and the
// reader forgets any password presented to it.
void power_up(Tag& tag);

} // namespace rfsim
