// Key records on SLE4442 cards and the data-card header on AT24C64 cards,
// through the real contact reader stand-in and virtual cards.
#include "contact_fixture.h"
#include "mwic_32.h"

namespace {
using Record = std::array<uint8_t, 24>;
// Builds a record whose bytes 0 to 22 run from 0x10 to 0x26 (byte 22 is 0x10 + 22); byte 23 stays
// 0, so a write must set the checksum itself.
Record sample() {
    Record r{};
    for (size_t i = 0; i < 23; ++i)
        r[i] = static_cast<uint8_t>(0x10 + i);
    return r;
}
} // namespace

// A key written and read in one session must come back equal, and must still be equal after
// ic_exit and a fresh auto_init, which reads the card from its image file.
TEST_F(ContactTest, KeyRoundTrip) {
    new_sle4442("1A2B3C4D");
    const int32_t device = auto_init(0, 9600);
    ASSERT_GT(device, 0);
    Record written = sample();
    EXPECT_EQ(wrkey_4442(device, written.data()), 0);
    Record read{};
    EXPECT_EQ(rdkey_4442(device, read.data()), 0);
    EXPECT_EQ(read, written);
    ic_exit(device);
    // And in a later session, from the image file.
    const int32_t again = auto_init(0, 9600);
    Record later{};
    EXPECT_EQ(rdkey_4442(again, later.data()), 0);
    EXPECT_EQ(later, written);
    ic_exit(again);
}

// After the session, write_card puts 0xEE at card address 40; the key read then shows it as record
// byte 8 (the sample had 0x18 there), so its checksum no longer matches.
TEST_F(ContactTest, ChangedByteReadsAsBadChecksum) {
    new_sle4442("1A2B3C4D");
    const int32_t device = auto_init(0, 9600);
    Record r = sample();
    ASSERT_EQ(wrkey_4442(device, r.data()), 0);
    ic_exit(device);
    write_card(40, "EE");
    const int32_t again = auto_init(0, 9600);
    Record read{};
    EXPECT_EQ(rdkey_4442(again, read.data()), BRISAL_BAD_CHECKSUM);
    EXPECT_EQ(read[8], 0xEE); // the bytes read stay in the record
    ic_exit(again);
}

// Both serials must be refused with BRISAL_BLANK_SERIAL before any code reaches the card: the
// caller's byte 23 keeps 0x77 and the card image is byte for byte the same.
TEST_F(ContactTest, BlankSerialIsRefusedBeforeAnyCode) {
    for (const char* blank : {"FFFFFFFF", "00000000"}) {
        new_sle4442(blank);
        const std::string before = image();
        const int32_t device = auto_init(0, 9600);
        Record r = sample();
        r[23] = 0x77;
        EXPECT_EQ(wrkey_4442(device, r.data()), BRISAL_BLANK_SERIAL) << blank;
        EXPECT_EQ(r[23], 0x77); // untouched
        ic_exit(device);
        EXPECT_EQ(image(), before) << "no code presented, nothing written";
    }
}

// With a CRC-16 seed other than the site's, three write attempts each fail, and byte 23 keeps 0x77
// each time; afterwards the tool's dump reports the card as locked.
TEST_F(ContactTest, WrongSeedsLockTheCardForGood) {
    new_sle4442("1A2B3C4D");
    setenv("BRISAL_CRC16_SEED", "0x1111", 1); // another site's key
    const int32_t device = auto_init(0, 9600);
    for (int attempt = 0; attempt < 3; ++attempt) {
        Record r = sample();
        r[23] = 0x77;
        const int32_t result = wrkey_4442(device, r.data());
        EXPECT_LT(result, 0);
        EXPECT_EQ(r[23], 0x77); // nothing sealed, nothing written
    }
    ic_exit(device);
    EXPECT_NE(tool("dump " + card_.string()).find("locked"), std::string::npos);
    // Even the right key cannot unlock it now, in a new session.
    unsetenv("BRISAL_CRC16_SEED");
    // The seed setting is removed before this session, yet the write still gets MWIC_E_LOCKED.
    const int32_t again = auto_init(0, 9600);
    Record r = sample();
    EXPECT_EQ(wrkey_4442(again, r.data()), MWIC_E_LOCKED);
    ic_exit(again);
}

// 0x1FF does not fit in a byte, so the CRC-8 seed setting is malformed and both the write and the
// read stop with BRISAL_SETTINGS_ERROR.
TEST_F(ContactTest, MalformedSeedSettingRefusesEveryKeyCall) {
    new_sle4442("1A2B3C4D");
    setenv("BRISAL_CRC8_SEED", "0x1FF", 1);
    const int32_t device = auto_init(0, 9600);
    Record r = sample();
    EXPECT_EQ(wrkey_4442(device, r.data()), BRISAL_SETTINGS_ERROR);
    EXPECT_EQ(rdkey_4442(device, r.data()), BRISAL_SETTINGS_ERROR);
    ic_exit(device);
}

// wrdata_c64 replaces the caller's first header byte with 0x0A; the card then holds 0A 07 at
// address 32, and the 0xFF at address 34 shows that only two bytes were written.
TEST_F(ContactTest, DataCardHeaderOnAt24c64) {
    new_at24c64();
    const int32_t device = auto_init(0, 9600);
    uint8_t header[2] = {0x55, 0x07};
    EXPECT_EQ(wrdata_c64(device, header), 0);
    EXPECT_EQ(header[0], 0x0A);
    uint8_t memory[4] = {};
    EXPECT_EQ(srd_24c64(device, 32, 4, memory), 0);
    EXPECT_EQ(memory[0], 0x0A);
    EXPECT_EQ(memory[1], 0x07);
    EXPECT_EQ(memory[2], 0xFF); // exactly two bytes written
    ic_exit(device);
}

// On a card that is not an AT24C64 the write fails, yet the caller's header[0] is still changed to
// 0x0A.
TEST_F(ContactTest, DataCardHeaderWriteFailureStillMarksTheCallersHeader) {
    new_sle4442("1A2B3C4D"); // not an AT24C64
    const int32_t device = auto_init(0, 9600);
    uint8_t header[2] = {0x55, 0x07};
    EXPECT_LT(wrdata_c64(device, header), 0);
    EXPECT_EQ(header[0], 0x0A);
    ic_exit(device);
}
