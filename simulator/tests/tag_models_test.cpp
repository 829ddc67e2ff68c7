// The chip models on their own: access rules, refused operations changing
// nothing, and the ROM ID's CRC.
#include <gtest/gtest.h>

#include <functional>

#include "rfsim_tags.h"

using namespace rfsim;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The same password and serial serve both the EM4150 and the T5557 tests.
const Bytes4 kPassword = {0x12, 0x34, 0x56, 0x00};
const Bytes4 kSerial = {0x1A, 0x2B, 0x3C, 0x4D};

// Returns n bytes counting up from first, so filled(4, 0xA0) is A0 A1 A2 A3. The cast wraps past
// 0xFF.
Bytes filled(std::size_t n, std::uint8_t first) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(first + i);
    return b;
}

} // namespace

// ---- EM4150 ---------------------------------------------------------------

TEST(Em4150, FactoryState) {
    const Em4150 t(kSerial);
    EXPECT_EQ(t.serial(), kSerial);
    EXPECT_EQ(t.password(), em4150::kFactoryPassword);
    EXPECT_TRUE(t.password_check());
    EXPECT_FALSE(t.logged_in());
    // Out of the factory, every user word can be read and written.
    for (int n = em4150::kFirstUserWord; n <= em4150::kLastUserWord; ++n) {
        EXPECT_FALSE(t.read_protected(n)) << n;
        EXPECT_FALSE(t.write_inhibited(n)) << n;
    }
    // The number and the bytes on the line agree: byte 0 holds bits 0-7.
    EXPECT_EQ(t.value(em4150::kControlWord), em4150::kFactoryControl);
    // The bytes 03 1F 01 00 put 0x03 in bits 0-7, so kFactoryControl is 0x00011F03.
    EXPECT_EQ(t.word(em4150::kControlWord), (Bytes4{0x03, 0x1F, 0x01, 0x00}));
}

// login chooses whether to log in first, and protection is loaded straight into the protection
// word. A write of bytes bytes starting at first_word must return expected.
struct Em4150WriteCase {
    const char* name;
    bool login;
    bool password_check;
    std::uint32_t protection;
    unsigned first_word;
    std::size_t bytes;
    std::uint8_t expected;
};

void PrintTo(const Em4150WriteCase& c, std::ostream* os) {
    *os << c.name;
}

class Em4150Write : public ::testing::TestWithParam<Em4150WriteCase> {};

// Every refused write leaves the whole memory as it was: a multi-word write
// is all or nothing.
TEST_P(Em4150Write, RulesAndAllOrNothing) {
    const auto& c = GetParam();
    Em4150 t(kSerial, kPassword);
    t.set_password_check(c.password_check);
    // set_value goes around the write rules, so the protection word is in place before any login
    // or write.
    t.set_value(em4150::kProtectionWord, c.protection);
    if (c.login) {
        ASSERT_EQ(t.login(kPassword), ZARVEL_OK);
    }
    // A copy of the tag, used to show that a refused write changed no byte.
    const Em4150 before = t;
    const Bytes data = filled(c.bytes, 0xA0);
    EXPECT_EQ(t.write(c.first_word, data), c.expected);
    if (c.expected != ZARVEL_OK) {
        EXPECT_TRUE(t.memory_equals(before));
        return;
    }
    // i / 4 picks the word and i % 4 the byte within it, so a 24-byte write at word 3 fills words
    // 3 to 8.
    for (std::size_t i = 0; i < c.bytes; ++i)
        EXPECT_EQ(t.word(static_cast<int>(c.first_word + i / 4))[i % 4], data[i]) << i;
}

// Protection word with words 10-12 write-inhibited and words 20-21
// read-protected.
constexpr std::uint32_t kInhibit10To12 = 0x0C0A0000;

// The cases show the order of the checks. A write at word 33 of 4 bytes is refused, but one of 8
// bytes reaches word 34 and is reported as out of range instead. "into_serial" covers words 30 to
// 32 and is refused as a whole. A zero-length write at word 3 succeeds even without login, while
// one at word 34 is out of range. In kInhibit10To12, bytes 2 and 3 hold 0x0A=10 and 0x0C=12, the
// bounds of the inhibited range the cases hit.
INSTANTIATE_TEST_SUITE_P(
    Rules, Em4150Write,
    ::testing::Values(
        Em4150WriteCase{"user_words_logged_in", true, true, 0, 3, 24, ZARVEL_OK},
        Em4150WriteCase{"user_words_without_login", false, true, 0, 3, 24,
                        ZARVEL_STATUS_WRITE_REFUSED},
        Em4150WriteCase{"user_words_check_off", false, false, 0, 3, 24, ZARVEL_OK},
        Em4150WriteCase{"last_user_word", true, true, 0, 31, 4, ZARVEL_OK},
        Em4150WriteCase{"into_serial", true, true, 0, 30, 12, ZARVEL_STATUS_WRITE_REFUSED},
        Em4150WriteCase{"serial_alone", true, true, 0, 32, 4, ZARVEL_STATUS_WRITE_REFUSED},
        Em4150WriteCase{"device_id", true, true, 0, 33, 4, ZARVEL_STATUS_WRITE_REFUSED},
        Em4150WriteCase{"password_word", true, true, 0, 0, 4, ZARVEL_STATUS_WRITE_REFUSED},
        Em4150WriteCase{"past_the_tag", true, true, 0, 33, 8, ZARVEL_STATUS_OUT_OF_RANGE},
        Em4150WriteCase{"first_word_past_the_tag", true, true, 0, 34, 0,
                        ZARVEL_STATUS_OUT_OF_RANGE},
        Em4150WriteCase{"control_needs_login_even_check_off", false, false, 0, 2, 4,
                        ZARVEL_STATUS_WRITE_REFUSED},
        Em4150WriteCase{"protection_logged_in", true, true, 0, 1, 4, ZARVEL_OK},
        Em4150WriteCase{"write_inhibited_even_logged_in", true, true, kInhibit10To12, 8, 12,
                        ZARVEL_STATUS_WRITE_REFUSED},
        Em4150WriteCase{"next_to_inhibited_range", true, true, kInhibit10To12, 13, 4, ZARVEL_OK},
        Em4150WriteCase{"partial_word", true, true, 0, 3, 6, ZARVEL_STATUS_BAD_PAYLOAD},
        Em4150WriteCase{"empty_write", false, true, 0, 3, 0, ZARVEL_OK}),
    [](const auto& info) { return info.param.name; });

TEST(Em4150, LoginLastsUntilPowerUpAndAWrongPasswordLogsOut) {
    Em4150 t(kSerial, kPassword);
    // A wrong password returns its own status and does not log in.
    EXPECT_EQ(t.login({0, 0, 0, 0}), ZARVEL_STATUS_WRONG_PASSWORD);
    EXPECT_FALSE(t.logged_in());
    EXPECT_EQ(t.login(kPassword), ZARVEL_OK);
    EXPECT_EQ(t.write(3, filled(4, 1)), ZARVEL_OK);
    EXPECT_EQ(t.write(4, filled(4, 1)), ZARVEL_OK);
    // A failed login after a good one ends the session, so the next user-word write is refused.
    EXPECT_EQ(t.login({0, 0, 0, 1}), ZARVEL_STATUS_WRONG_PASSWORD);
    EXPECT_EQ(t.write(5, filled(4, 1)), ZARVEL_STATUS_WRITE_REFUSED);
    EXPECT_EQ(t.login(kPassword), ZARVEL_OK);
    // power_up drops the login that the line above had just opened.
    t.power_up();
    EXPECT_EQ(t.write(5, filled(4, 1)), ZARVEL_STATUS_WRITE_REFUSED);
}

TEST(Em4150, ReadHidesPasswordAndReadProtectedWords) {
    Em4150 t(kSerial, kPassword);
    for (int n = em4150::kFirstUserWord; n <= em4150::kLastUserWord; ++n)
        t.word(n) = {static_cast<std::uint8_t>(n), 0xB1, 0xB2, 0xB3};
    t.set_value(em4150::kProtectionWord, 0x00001514); // words 20-21 read-protected
    Bytes out;
    // Twelve bytes from word 19 cover words 19, 20 and 21. The read-protected words 20 and 21 come
    // back as zeros with success, not as an error.
    ASSERT_EQ(t.read(19, 12, out), ZARVEL_OK);
    EXPECT_EQ(out, (Bytes{19, 0xB1, 0xB2, 0xB3, 0, 0, 0, 0, 0, 0, 0, 0}));
    ASSERT_EQ(t.login(kPassword), ZARVEL_OK);
    ASSERT_EQ(t.read(20, 4, out), ZARVEL_OK);
    EXPECT_EQ(out, (Bytes{20, 0xB1, 0xB2, 0xB3}));
    // After login, the protection word reads back as 14 15 00 00, while the password word stays
    // zeros.
    ASSERT_EQ(t.read(0, 8, out), ZARVEL_OK);
    EXPECT_EQ(out, (Bytes{0, 0, 0, 0, 0x14, 0x15, 0, 0})) << "word 0 is never readable";
}

TEST(Em4150, ReadCounts) {
    Em4150 t(kSerial);
    Bytes out;
    // Word 32 is the serial; the last two bytes returned are the first two of word 33.
    EXPECT_EQ(t.read(32, 6, out), ZARVEL_OK) << "a count need not be whole words";
    EXPECT_EQ(out, (Bytes{0x1A, 0x2B, 0x3C, 0x4D, 0x50, 0x41}));
    EXPECT_EQ(t.read(3, 0, out), ZARVEL_OK);
    EXPECT_TRUE(out.empty());
    // 136 bytes is the whole memory of 34 four-byte words, words 0 to 33.
    EXPECT_EQ(t.read(0, 136, out), ZARVEL_OK);
    EXPECT_EQ(out.size(), 136u);
    // Five bytes from word 33 run past its end. A start at word 34 is out of range even with a
    // count of zero.
    EXPECT_EQ(t.read(33, 5, out), ZARVEL_STATUS_OUT_OF_RANGE);
    EXPECT_EQ(t.read(34, 0, out), ZARVEL_STATUS_OUT_OF_RANGE);
}

TEST(Em4150, ChangePasswordNeedsTheCurrentOne) {
    Em4150 t(kSerial, kPassword);
    const Bytes4 next = {9, 8, 7, 6};
    // Giving the new password as the current one fails and leaves the stored password unchanged.
    EXPECT_EQ(t.change_password(next, next), ZARVEL_STATUS_WRONG_PASSWORD);
    EXPECT_EQ(t.password(), kPassword);
    EXPECT_EQ(t.change_password(kPassword, next), ZARVEL_OK);
    EXPECT_EQ(t.login(kPassword), ZARVEL_STATUS_WRONG_PASSWORD);
    EXPECT_EQ(t.login(next), ZARVEL_OK);
}

// ---- T5557 ----------------------------------------------------------------

TEST(T5557, FactoryStateAndPageReads) {
    T5557 t(kSerial);
    EXPECT_FALSE(t.password_mode());
    EXPECT_EQ(t.config(), t5557::kFactoryConfig);
    for (int n = 1; n <= 7; ++n)
        t.block(n) = {static_cast<std::uint8_t>(n), 0, 0, static_cast<std::uint8_t>(n)};
    Bytes out;
    // Page 1 holds the traceability block and then the serial block, eight bytes in all.
    ASSERT_EQ(t.read_page(1, 8, out), ZARVEL_OK);
    EXPECT_EQ(out, (Bytes{0xE0, 0x15, 0x00, 0x00, 0x1A, 0x2B, 0x3C, 0x4D}));
    ASSERT_EQ(t.read_page(0, 24, out), ZARVEL_OK);
    // A page-0 read starts at block 1, so the first byte is block 1's own first byte and the last
    // is block 6's final byte.
    EXPECT_EQ(out.front(), 1);
    EXPECT_EQ(out.back(), 6);
    EXPECT_EQ(t.read_page(0, 28, out), ZARVEL_OK) << "block 7 is user data without password mode";
    t.set_password_mode(true);
    EXPECT_EQ(t.read_page(0, 28, out), ZARVEL_STATUS_OUT_OF_RANGE)
        << "the password never reads back";
    EXPECT_EQ(t.read_page(0, 24, out), ZARVEL_OK) << "the page read needs no password";
    // Page 1 has only eight bytes, so nine is out of range; there is no page 2 even for a zero
    // count.
    EXPECT_EQ(t.read_page(1, 9, out), ZARVEL_STATUS_OUT_OF_RANGE);
    EXPECT_EQ(t.read_page(2, 0, out), ZARVEL_STATUS_OUT_OF_RANGE);
}

TEST(T5557, PasswordModeWritesNeedThePresentedPassword) {
    T5557 t(kSerial, kPassword, true);
    const T5557 before = t;
    // 24 bytes starting at block 1 cover blocks 1 to 6 of page 0. The last argument of write is
    // the lock flag.
    const Bytes data = filled(24, 0x40);
    EXPECT_EQ(t.write(0, 1, data, false), ZARVEL_STATUS_WRITE_REFUSED) << "nothing presented";
    EXPECT_EQ(t.present_password({1, 2, 3, 4}), ZARVEL_STATUS_WRONG_PASSWORD);
    // A wrong presented password leaves no password presented, so the write is still refused.
    EXPECT_EQ(t.write(0, 1, data, false), ZARVEL_STATUS_WRITE_REFUSED);
    EXPECT_TRUE(t.memory_equals(before));
    EXPECT_EQ(t.present_password(kPassword), ZARVEL_OK);
    EXPECT_EQ(t.write(0, 1, data, false), ZARVEL_OK);
    Bytes out;
    ASSERT_EQ(t.read_page(0, 24, out), ZARVEL_OK);
    EXPECT_EQ(out, data);
    t.power_up();
    EXPECT_EQ(t.write(0, 1, data, false), ZARVEL_STATUS_WRITE_REFUSED) << "forgotten off the field";
}

TEST(T5557, WithoutPasswordModeAnyWriteGoesThrough) {
    T5557 t(kSerial, kPassword, false);
    // Without password mode, presenting any password succeeds and is not needed for writes.
    EXPECT_EQ(t.present_password({1, 2, 3, 4}), ZARVEL_OK);
    EXPECT_EQ(t.write(0, 1, filled(24, 1), false), ZARVEL_OK);
}

TEST(T5557, LockedBlocksAreNeverReprogrammed) {
    T5557 t(kSerial);
    // Writing with the lock flag set both writes block 3 and locks it.
    ASSERT_EQ(t.write(0, 3, filled(4, 0x30), true), ZARVEL_OK);
    EXPECT_TRUE(t.locked(3));
    const T5557 before = t;
    // Blocks 1 to 6 include the locked block 3, so the whole write is refused. A later range that
    // starts at block 4 is allowed.
    EXPECT_EQ(t.write(0, 1, filled(24, 0x70), false), ZARVEL_STATUS_WRITE_REFUSED);
    EXPECT_EQ(t.write(0, 3, filled(4, 0x30), false), ZARVEL_STATUS_WRITE_REFUSED);
    EXPECT_TRUE(t.memory_equals(before)) << "blocks 1-2 and 4-6 not written either";
    EXPECT_EQ(t.write(0, 4, filled(12, 0x70), false), ZARVEL_OK);
}

TEST(T5557, PageOneAndBounds) {
    T5557 t(kSerial);
    // Page 1 blocks 2 and 3 are refused, and the serial stays as it was.
    EXPECT_EQ(t.write(1, 2, Bytes(4, 0), false), ZARVEL_STATUS_WRITE_REFUSED);
    EXPECT_EQ(t.write(1, 3, Bytes(4, 0), false), ZARVEL_STATUS_WRITE_REFUSED);
    EXPECT_EQ(t.serial(), kSerial);
    // Twelve bytes from block 6 would reach block 8, past block 7. A start at block 8 fails even
    // with no data.
    EXPECT_EQ(t.write(0, 6, Bytes(12, 0), false), ZARVEL_STATUS_OUT_OF_RANGE);
    EXPECT_EQ(t.write(0, 8, {}, false), ZARVEL_STATUS_OUT_OF_RANGE);
    // Five bytes is not a whole number of four-byte blocks.
    EXPECT_EQ(t.write(0, 1, Bytes(5, 0), false), ZARVEL_STATUS_BAD_PAYLOAD);
}

TEST(T5557, DirectReadOfPageZeroNeedsThePasswordInPasswordMode) {
    T5557 t(kSerial, kPassword, true);
    Bytes out;
    // read_blocks takes page, first block and byte count. In password mode, page 0 needs a
    // presented password, but page 1 is open.
    EXPECT_EQ(t.read_blocks(0, 1, 4, out), ZARVEL_STATUS_READ_REFUSED);
    EXPECT_EQ(t.read_blocks(1, 2, 4, out), ZARVEL_OK);
    EXPECT_EQ(out, Bytes(kSerial.begin(), kSerial.end()));
    ASSERT_EQ(t.present_password(kPassword), ZARVEL_OK);
    ASSERT_EQ(t.read_blocks(0, 7, 4, out), ZARVEL_OK);
    // Once the password has been presented, block 7 of page 0 returns it, which read_page never
    // does.
    EXPECT_EQ(out, Bytes(kPassword.begin(), kPassword.end()));
    EXPECT_EQ(t.read_blocks(0, 7, 5, out), ZARVEL_STATUS_OUT_OF_RANGE);
    // From block 0, page 1 returns eight blocks: zeros, the traceability bytes E0 15 00 00, the
    // serial, then zeros.
    ASSERT_EQ(t.read_blocks(1, 0, 32, out), ZARVEL_OK);
    EXPECT_EQ(out, (Bytes{0, 0, 0, 0, 0xE0, 0x15, 0, 0, 0x1A, 0x2B, 0x3C, 0x4D, 0, 0, 0, 0,
                          0, 0, 0, 0, 0,    0,    0, 0, 0,    0,    0,    0,    0, 0, 0, 0}));
}

// ---- iButtons -------------------------------------------------------------

TEST(IButton, RomIdCrc) {
    // The customary check string, and a published DS1991 ROM ID.
    const std::string check = "123456789";
    EXPECT_EQ(
        ibutton::crc8(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())),
        0xA1);
    // rom_id puts the family byte first, then the six serial bytes, and its CRC last.
    const ibutton::RomId id = ibutton::rom_id(0x02, {0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00});
    EXPECT_EQ(id, (ibutton::RomId{0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00, 0xA2}));
    // The CRC of all eight bytes, the stored CRC included, comes to zero.
    EXPECT_EQ(ibutton::crc8(id), 0) << "the whole ID runs through the CRC to 0";
    EXPECT_EQ(Ds1992({1, 2, 3, 4, 5, 6}).rom_id()[0], ds1992::kFamily);
}

class Ds1991Test : public ::testing::Test {
  protected:
    // Subkey i gets id 0x10+i, password 0x20+i and data 0x30+i, so any byte read back shows which
    // subkey and which area it came from.
    Ds1991Test() : t({1, 2, 3, 4, 5, 6}) {
        for (int i = 0; i < 3; ++i) {
            auto& k = t.subkey(i);
            k.id.fill(static_cast<std::uint8_t>(0x10 + i));
            k.password.fill(static_cast<std::uint8_t>(0x20 + i));
            k.data.fill(static_cast<std::uint8_t>(0x30 + i));
        }
    }
    // The login block of subkey i, or one with a wrong password.
    std::array<std::uint8_t, 16> login_of(int i, bool right = true) const {
        // The login block is the subkey's eight id bytes followed by its eight password bytes.
        std::array<std::uint8_t, 16> b{};
        std::copy(t.subkey(i).id.begin(), t.subkey(i).id.end(), b.begin());
        std::copy(t.subkey(i).password.begin(), t.subkey(i).password.end(), b.begin() + 8);
        // Flipping the low bit of the last password byte gives a password that differs by a single
        // bit.
        if (!right) b[15] ^= 1;
        return b;
    }
    // The subkey number sits above the six offset bits: address(1, 16) is 80, and subkey 3 gives
    // 0xC0, the scratchpad.
    static unsigned address(unsigned subkey, unsigned offset) { return subkey << 6 | offset; }

    Ds1991 t;
};

TEST_F(Ds1991Test, ReadGivesIdHidesPasswordAndNeedsLoginForData) {
    Bytes out;
    // Reading subkey 1 from offset 0 gives its id in bytes 0-7 and zeros for the password in bytes
    // 8-15. The 48 data bytes do not match the stored data before login.
    ASSERT_EQ(t.read(address(1, 0), 64, out), ZARVEL_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), Bytes(8, 0x11));
    EXPECT_EQ(Bytes(out.begin() + 8, out.begin() + 16), Bytes(8, 0));
    EXPECT_NE(Bytes(out.begin() + 16, out.end()), Bytes(48, 0x31)) << "random-looking, no error";

    EXPECT_EQ(t.login(login_of(1, false)), ZARVEL_STATUS_WRONG_PASSWORD);
    ASSERT_EQ(t.read(address(1, 16), 48, out), ZARVEL_OK);
    EXPECT_NE(out, Bytes(48, 0x31));

    EXPECT_EQ(t.login(login_of(1)), ZARVEL_OK);
    ASSERT_EQ(t.read(address(1, 16), 48, out), ZARVEL_OK);
    EXPECT_EQ(out, Bytes(48, 0x31));
    ASSERT_EQ(t.read(address(2, 16), 48, out), ZARVEL_OK);
    EXPECT_NE(out, Bytes(48, 0x32)) << "the login opens only its own subkey";
    // Offset 60 plus 5 bytes reaches 65, past the 64 bytes of a subkey.
    EXPECT_EQ(t.read(address(1, 60), 5, out), ZARVEL_STATUS_OUT_OF_RANGE)
        << "reads stay in a subkey";
}

TEST_F(Ds1991Test, WriteRules) {
    const Ds1991 before = t;
    EXPECT_EQ(t.write(address(0, 16), Bytes(4, 0xEE)), ZARVEL_STATUS_WRITE_REFUSED) << "no login";
    EXPECT_EQ(t.login(login_of(0, false)), ZARVEL_STATUS_WRONG_PASSWORD);
    EXPECT_EQ(t.write(address(0, 16), Bytes(4, 0xEE)), ZARVEL_STATUS_WRITE_REFUSED);
    EXPECT_TRUE(t.memory_equals(before));

    ASSERT_EQ(t.login(login_of(0)), ZARVEL_OK);
    // Offsets 8 to 15 of a subkey are its password, which write refuses even after login.
    EXPECT_EQ(t.write(address(0, 8), Bytes(8, 0xEE)), ZARVEL_STATUS_WRITE_REFUSED)
        << "the password is set only by write_password";
    // The range is checked too: 60 plus 8 reaches 68, so the write is out of range.
    EXPECT_EQ(t.write(address(0, 60), Bytes(8, 0xEE)), ZARVEL_STATUS_OUT_OF_RANGE);
    // The login opened subkey 0 only, so a write to subkey 1 is refused.
    EXPECT_EQ(t.write(address(1, 16), Bytes(4, 0xEE)), ZARVEL_STATUS_WRITE_REFUSED);
    EXPECT_TRUE(t.memory_equals(before));
    // Offsets 62 and 63 end the subkey exactly. Data starts at offset 16, so offset 63 is
    // data[47].
    EXPECT_EQ(t.write(address(0, 62), Bytes(2, 0xEE)), ZARVEL_OK);
    EXPECT_EQ(t.subkey(0).data[47], 0xEE);
}

TEST_F(Ds1991Test, ScratchpadIsOpen) {
    // Subkey 3, address 0xC0, is the scratchpad: written and read in full without login.
    EXPECT_EQ(t.write(address(3, 0), Bytes(64, 0x5A)), ZARVEL_OK);
    Bytes out;
    ASSERT_EQ(t.read(address(3, 32), 32, out), ZARVEL_OK);
    EXPECT_EQ(out, Bytes(32, 0x5A));
}

TEST_F(Ds1991Test, WritePasswordReplacesIdAndPasswordAndErasesData) {
    ASSERT_EQ(t.login(login_of(2)), ZARVEL_OK);
    Bytes old_id;
    Ds1991::Id id;
    id.fill(0x77);
    Ds1991::Password password;
    password.fill(0x88);
    // 0x80 is address(2, 0), the subkey logged in above. The old id of eight bytes of 0x12 is
    // returned through old_id.
    ASSERT_EQ(t.write_password(0x80, id, password, old_id), ZARVEL_OK);
    EXPECT_EQ(old_id, Bytes(8, 0x12));
    EXPECT_EQ(t.subkey(2).id, id);
    EXPECT_EQ(t.subkey(2).password, password);
    EXPECT_EQ(t.subkey(2).data, (std::array<std::uint8_t, 48>{}));
    EXPECT_EQ(t.subkey(1).data[0], 0x31) << "other subkeys untouched";
    // The subkey's password has changed, so the earlier login no longer opens it for writing.
    EXPECT_EQ(t.write(address(2, 16), Bytes(1, 1)), ZARVEL_STATUS_WRITE_REFUSED)
        << "the old login no longer fits";
    EXPECT_EQ(t.write_password(0xC0, id, password, old_id), ZARVEL_STATUS_OUT_OF_RANGE)
        << "the scratchpad has no password";
}

// ---- DS1992 ---------------------------------------------------------------

TEST(Ds1992, WholeMemoryAndBounds) {
    Ds1992 t;
    // filled(125, 0) and then filled(3, 125) at address 125 together give the 128 bytes 0 to 127,
    // the same as filled(128, 0).
    EXPECT_EQ(t.write(0, filled(125, 0)), ZARVEL_OK);
    EXPECT_EQ(t.write(125, filled(3, 125)), ZARVEL_OK);
    Bytes out;
    ASSERT_EQ(t.read(0, 128, out), ZARVEL_OK);
    EXPECT_EQ(out, filled(128, 0));
    const Ds1992 before = t;
    // 127 plus 2 runs past the 128 bytes, and nothing is written.
    EXPECT_EQ(t.write(127, Bytes(2, 0xFF)), ZARVEL_STATUS_OUT_OF_RANGE);
    EXPECT_TRUE(t.memory_equals(before));
    EXPECT_EQ(t.read(128, 1, out), ZARVEL_STATUS_OUT_OF_RANGE);
    // A zero-length read at address 128, the end, succeeds, but one starting beyond it does not.
    EXPECT_EQ(t.read(0x1000, 0, out), ZARVEL_STATUS_OUT_OF_RANGE);
    EXPECT_EQ(t.read(128, 0, out), ZARVEL_OK);
}
