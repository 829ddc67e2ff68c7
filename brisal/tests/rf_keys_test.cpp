// Key records on EM4150 and T5557 tags through the reader simulator.
#include <optional>

#include "rf_fixture.h"

namespace {
// Frame prefixes ('~' and the command code) of the commands used here.
constexpr const char* kRdid4150 = "~0023";
constexpr const char* kCsc4150 = "~0020";
constexpr const char* kWr4150 = "~0021";
constexpr const char* kRdpage = "~0223";
constexpr const char* kLsc = "~0220";
constexpr const char* kWrT5557 = "~0221";

std::vector<std::string> codes(const std::vector<std::string>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames)
        out.push_back(f.substr(0, 5));
    return out;
}
using Codes = std::vector<std::string>;
} // namespace

TEST_F(RfKeyTest, Em4150KeyRoundTrip) {
    insert_em4150();
    Record written = sample();
    ASSERT_EQ(wrkey_4150(handle_, written.data()), 0);
    EXPECT_EQ(codes(requests()), (Codes{kRdid4150, kCsc4150, kWr4150}));
    Record read{};
    EXPECT_EQ(rdkey_4150(handle_, read.data()), 0);
    EXPECT_EQ(read, written);
    // The record lies in words 3 to 8, in the order the word read gives.
    const auto tag = field().get<rfsim::Em4150>();
    EXPECT_EQ(tag->word(3)[0], written[0]);
    EXPECT_EQ(tag->word(8)[3], written[23]);
}

TEST_F(RfKeyTest, T5557KeyRoundTrip) {
    insert_t5557();
    Record written = sample();
    ASSERT_EQ(wrkey_t5557(handle_, written.data()), 0);
    EXPECT_EQ(codes(requests()), (Codes{kRdpage, kLsc, kWrT5557}));
    Record read{};
    EXPECT_EQ(rdkey_t5557(handle_, read.data()), 0);
    EXPECT_EQ(read, written);
}

TEST_F(RfKeyTest, OneChangedByteReadsAsBadChecksum) {
    insert_em4150();
    Record r = sample();
    ASSERT_EQ(wrkey_4150(handle_, r.data()), 0);
    for (int word = 3; word <= 8; ++word) {
        field().modify<rfsim::Em4150>([&](rfsim::Em4150& t) { t.word(word)[2] ^= 0x01; });
        Record read{};
        EXPECT_EQ(rdkey_4150(handle_, read.data()), BRISAL_BAD_CHECKSUM) << "word " << word;
        EXPECT_EQ(read[static_cast<size_t>(4 * (word - 3) + 2)],
                  r[static_cast<size_t>(4 * (word - 3) + 2)] ^ 0x01);
        field().modify<rfsim::Em4150>([&](rfsim::Em4150& t) { t.word(word)[2] ^= 0x01; });
    }
    insert_t5557();
    ASSERT_EQ(wrkey_t5557(handle_, r.data()), 0);
    field().modify<rfsim::T5557>([](rfsim::T5557& t) { t.block(6)[3] ^= 0x80; });
    Record read{};
    EXPECT_EQ(rdkey_t5557(handle_, read.data()), BRISAL_BAD_CHECKSUM);
}

TEST_F(RfKeyTest, BlankSerialRefusesEveryEm4150Write) {
    for (const rfsim::Bytes4 blank :
         {rfsim::Bytes4{0, 0, 0, 0}, rfsim::Bytes4{0xFF, 0xFF, 0xFF, 0xFF}}) {
        field().insert(rfsim::Em4150(blank));
        Record r = sample();
        r[23] = 0x77;
        uint8_t header[2] = {0, 5};
        const uint8_t data[4] = {1, 2, 3, 4};
        struct Case {
            const char* name;
            int32_t result;
        };
        clear();
        const Case cases[] = {
            {"wrkey_4150", wrkey_4150(handle_, r.data())},
            {"wr_csc_4150", wr_csc_4150(handle_, 21, 4, data)},
            {"wrdata_4150", wrdata_4150(handle_, header)},
        };
        for (const auto& c : cases)
            EXPECT_EQ(c.result, BRISAL_BLANK_SERIAL) << c.name;
        // Nothing but the three serial reads went out.
        EXPECT_EQ(codes(requests()), (Codes{kRdid4150, kRdid4150, kRdid4150}));
        EXPECT_EQ(r[23], 0x77);
        EXPECT_EQ(header[0], 0x0A);
    }
}

TEST_F(RfKeyTest, RefusedPasswordStopsTheEm4150Write) {
    field().insert(rfsim::Em4150(kSerial, {9, 9, 9, 9})); // not this installation's password
    Record r = sample();
    r[23] = 0x77;
    EXPECT_EQ(wrkey_4150(handle_, r.data()), ZARVEL_STATUS_WRONG_PASSWORD);
    EXPECT_EQ(codes(requests()), (Codes{kRdid4150, kCsc4150}));
    EXPECT_EQ(r[23], 0x77); // untouched when the unlock fails
    uint8_t header[2] = {0x00, 0x03};
    EXPECT_EQ(wrdata_4150(handle_, header), ZARVEL_STATUS_WRONG_PASSWORD);
    EXPECT_EQ(header[0], 0x0A); // set first, whatever follows
}

TEST_F(RfKeyTest, T5557WriteGoesOutAfterAFailedUnlock) {
    struct Case {
        const char* name;
        rfsim::Tag tag;
        Codes sent;
    };
    const Case cases[] = {
        // No password mode: the wrong password is refused, the write takes.
        {"password_refused", rfsim::T5557(kSerial, {7, 7, 7, 7}, false), {kRdpage, kLsc, kWrT5557}},
        // A blank serial presents no password at all.
        {"blank_serial", rfsim::T5557({0, 0, 0, 0}, {}, false), {kRdpage, kWrT5557}},
    };
    for (const auto& c : cases) {
        field().insert(c.tag);
        clear();
        Record r = sample();
        EXPECT_EQ(wrkey_t5557(handle_, r.data()), 0) << c.name;
        EXPECT_EQ(codes(requests()), c.sent) << c.name;
        Record read{};
        EXPECT_EQ(rdkey_t5557(handle_, read.data()), 0) << c.name;
    }
    // With no tag at all the page read fails and the write still goes out
    // (and fails with the reader's status); byte 23 is set all the same.
    field().remove();
    clear();
    Record r = sample();
    r[23] = 0;
    EXPECT_EQ(wrkey_t5557(handle_, r.data()), ZARVEL_STATUS_NO_TAG);
    EXPECT_EQ(codes(requests()), (Codes{kRdpage, kWrT5557}));
    EXPECT_NE(r[23], 0);
}

TEST_F(RfKeyTest, AnotherSitesSeedsCannotReadOrWrite) {
    insert_t5557();
    Record r = sample();
    ASSERT_EQ(wrkey_t5557(handle_, r.data()), 0);
    insert_em4150();
    ASSERT_EQ(wrkey_4150(handle_, r.data()), 0);

    // Another CRC-8 seed: the record reads as damaged, and the derived
    // password is not the tag's, so the tag refuses the write.
    setenv("BRISAL_CRC8_SEED", "0x5E", 1);
    Record read{};
    EXPECT_EQ(rdkey_4150(handle_, read.data()), BRISAL_BAD_CHECKSUM);
    EXPECT_EQ(wrkey_4150(handle_, r.data()), ZARVEL_STATUS_WRONG_PASSWORD);
    // Another CRC-16 seed alone: the record still reads, the password differs.
    setenv("BRISAL_CRC8_SEED", "0x5D", 1);
    setenv("BRISAL_CRC16_SEED", "0xC0DF", 1);
    EXPECT_EQ(rdkey_4150(handle_, read.data()), 0);
    EXPECT_EQ(wrkey_4150(handle_, r.data()), ZARVEL_STATUS_WRONG_PASSWORD);

    setenv("BRISAL_CRC8_SEED", "0x5E", 1);
    insert_t5557(); // (its password now follows the new seeds; the record does not)
    field().modify<rfsim::T5557>([&](rfsim::T5557& t) {
        for (int b = 1; b <= 6; ++b)
            for (int i = 0; i < 4; ++i)
                t.block(b)[static_cast<size_t>(i)] = r[static_cast<size_t>(4 * (b - 1) + i)];
    });
    EXPECT_EQ(rdkey_t5557(handle_, read.data()), BRISAL_BAD_CHECKSUM);
}

TEST_F(RfKeyTest, MalformedSeedSettingSendsNothing) {
    insert_em4150();
    setenv("BRISAL_CRC16_SEED", "0x10000", 1);
    Record r = sample();
    EXPECT_EQ(wrkey_4150(handle_, r.data()), BRISAL_SETTINGS_ERROR);
    EXPECT_EQ(rdkey_4150(handle_, r.data()), BRISAL_SETTINGS_ERROR);
    EXPECT_EQ(wrkey_t5557(handle_, r.data()), BRISAL_SETTINGS_ERROR);
    EXPECT_EQ(rdkey_t5557(handle_, r.data()), BRISAL_SETTINGS_ERROR);
    EXPECT_TRUE(requests().empty());
}

TEST_F(RfKeyTest, ReservedWords) {
    insert_em4150();
    const std::vector<uint8_t> data(126, 0x5A);
    struct Case {
        int first, count;
        int32_t result;
    };
    const Case cases[] = {
        {15, 4, BRISAL_RESERVED_WORDS},
        {18, 4, BRISAL_RESERVED_WORDS},
        {20, 4, BRISAL_RESERVED_WORDS},
        {21, 4, 0},
        {3, 24, 0},
        {14, 4, BRISAL_RESERVED_WORDS}, // e = 15
        {13, 8, BRISAL_RESERVED_WORDS},
        {11, 16, BRISAL_RESERVED_WORDS},
        {11, 15, 0},                     // e = 14: words 11 to 14 only
        {10, 48, BRISAL_RESERVED_WORDS}, // spans 10 to 21: refused as well
        {12, 20, BRISAL_RESERVED_WORDS}, // words 12 to 16
        {21, 0, 0},
        {14, 0, 0},
        {-1, 4, BRISAL_BAD_ARGUMENT},
        {21, 127, BRISAL_BAD_ARGUMENT},
        {21, -4, BRISAL_BAD_ARGUMENT},
        {256, 4, BRISAL_BAD_ARGUMENT},
    };
    for (const auto& c : cases) {
        clear();
        const int32_t result = wr_csc_4150(handle_, c.first, c.count, data.data());
        if (c.result != 0) {
            EXPECT_EQ(result, c.result) << c.first << "/" << c.count;
            EXPECT_TRUE(requests().empty()) << "refused calls send nothing";
        } else {
            // Past the range test the card is unlocked and written; what the
            // tag makes of a count that is no multiple of 4 is its own affair.
            EXPECT_NE(result, BRISAL_RESERVED_WORDS) << c.first << "/" << c.count;
            EXPECT_EQ(codes(requests()), (Codes{kRdid4150, kCsc4150, kWr4150}));
        }
    }
}

// The key writes that return the serial: the same exchanges and results as
// the plain writes, and the serial read for the password, also when a later
// step fails. After a failed serial read the buffer is left alone.
TEST_F(RfKeyTest, KeyWritesReturnTheSerialTheyRead) {
    using Uid = std::array<uint8_t, 4>;
    const Uid serial = {kSerial[0], kSerial[1], kSerial[2], kSerial[3]};
    const Uid untouched = {0xEE, 0xEE, 0xEE, 0xEE};
    struct Case {
        const char* name;
        std::optional<rfsim::Tag> tag; // none: no tag in the field
        int32_t (*write)(int32_t, uint8_t*, uint8_t*);
        int32_t result;
        Codes sent;
        Uid uid;
    };
    const Case cases[] = {
        {"em4150",
         rfsim::Em4150(kSerial, password_for(kSerial)),
         brisal_wrkey_4150_uid,
         0,
         {kRdid4150, kCsc4150, kWr4150},
         serial},
        {"em4150_password_refused",
         rfsim::Em4150(kSerial, {9, 9, 9, 9}),
         brisal_wrkey_4150_uid,
         ZARVEL_STATUS_WRONG_PASSWORD,
         {kRdid4150, kCsc4150},
         serial},
        {"em4150_blank",
         rfsim::Em4150({0, 0, 0, 0}),
         brisal_wrkey_4150_uid,
         BRISAL_BLANK_SERIAL,
         {kRdid4150},
         {0, 0, 0, 0}},
        {"em4150_no_tag",
         std::nullopt,
         brisal_wrkey_4150_uid,
         ZARVEL_STATUS_NO_TAG,
         {kRdid4150},
         untouched},
        {"t5557",
         rfsim::T5557(kSerial, password_for(kSerial), true),
         brisal_wrkey_t5557_uid,
         0,
         {kRdpage, kLsc, kWrT5557},
         serial},
        {"t5557_password_refused",
         rfsim::T5557(kSerial, {7, 7, 7, 7}, false),
         brisal_wrkey_t5557_uid,
         0,
         {kRdpage, kLsc, kWrT5557},
         serial},
        {"t5557_no_tag",
         std::nullopt,
         brisal_wrkey_t5557_uid,
         ZARVEL_STATUS_NO_TAG,
         {kRdpage, kWrT5557},
         untouched},
    };
    for (const auto& c : cases) {
        if (c.tag)
            field().insert(*c.tag);
        else
            field().remove();
        clear();
        Record r = sample();
        Uid uid = untouched;
        EXPECT_EQ(c.write(handle_, r.data(), uid.data()), c.result) << c.name;
        EXPECT_EQ(codes(requests()), c.sent) << c.name;
        EXPECT_EQ(uid, c.uid) << c.name;
    }
    // A null uid is allowed.
    insert_em4150();
    Record r = sample();
    EXPECT_EQ(brisal_wrkey_4150_uid(handle_, r.data(), nullptr), 0);
    Record read{};
    EXPECT_EQ(rdkey_4150(handle_, read.data()), 0);
    EXPECT_EQ(read, r);
}
