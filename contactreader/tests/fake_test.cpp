// Tests of the recording fake of mwic_32, loaded by name like the real one.
#include "contact_fixture.h"

namespace {

// The log is kept inside the test folder, and MWIC_FAKE_CARD is unset so each test starts with the
// default card.
class FakeCard : public ContactCard {
  protected:
    void SetUp() override {
        ContactCard::SetUp();
        log_ = (folder_ / "calls.log").string();
        setenv("MWIC_FAKE_LOG", log_.c_str(), 1);
        unsetenv("MWIC_FAKE_CARD");
    }
    // The file is read again on every call, so the lines returned are those written so far.
    std::vector<std::string> log_lines() const {
        std::ifstream in(log_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    std::string log_;
};

TEST(FakeLibrary, IsLoadedFromTheFakeFolder) {
    EXPECT_EQ(mwic().folder, MWIC_EXPECTED_DIR);
}

// Handle 5 is accepted although auto_init returned 1, because the fake never checks handles. The
// log must list the calls in the order they were made.
TEST_F(FakeCard, RecordsEveryCallWithItsArguments) {
    const MwicApi& api = mwic();
    unsigned char serial[4] = {};
    unsigned char bytes[3] = {};
    char text[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    const Bytes record(24, 0xA5);
    ASSERT_EQ(api.auto_init(0, 9600), 1);
    EXPECT_EQ(api.srd_4442(5, 28, 4, serial), MWIC_OK);
    EXPECT_EQ(api.csc_4442(5, 3, kPsc.data()), MWIC_OK);
    EXPECT_EQ(api.swr_4442(5, 32, 24, record.data()), MWIC_OK);
    // The space and the quote make the conversion fail, yet the call is still logged with both
    // escaped.
    EXPECT_EQ(api.asc_hex("33 30\"", bytes, 3), MWIC_E_HEX_TEXT);
    EXPECT_EQ(api.hex_asc(kPsc.data(), text, 3), MWIC_OK);
    EXPECT_EQ(api.dv_beep(5, 10), MWIC_OK);
    EXPECT_EQ(api.ic_exit(5), MWIC_OK);
    // Only the six hex characters are written, and the last two spaces are left untouched.
    EXPECT_EQ(std::string(text, 8), "123456  ");
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "auto_init 0 9600",
                               "srd_4442 5 28 4",
                               "csc_4442 5 3 123456",
                               "swr_4442 5 32 24 " + hex(record),
                               R"(asc_hex "33\x2030\x22" 3)",
                               "hex_asc 123456 3",
                               "dv_beep 5 10",
                               "ic_exit 5",
                           }));
}

// srd_24c64 on the default SLE4442 is the wrong family, and offset 250 plus 8 bytes overruns 256,
// which gives MWIC_E_RANGE.
TEST_F(FakeCard, DefaultCardServesItsSerialAndKeepsWrites) {
    Bytes serial(4);
    ASSERT_EQ(mwic().srd_4442(1, 28, 4, serial.data()), MWIC_OK);
    EXPECT_EQ(serial, (Bytes{1, 2, 3, 4}));
    const Bytes record(24, 0x3C);
    ASSERT_EQ(mwic().swr_4442(1, 32, 24, record.data()), MWIC_OK);
    Bytes back(24);
    ASSERT_EQ(mwic().srd_4442(1, 32, 24, back.data()), MWIC_OK);
    EXPECT_EQ(back, record);
    EXPECT_EQ(mwic().srd_24c64(1, 32, 2, back.data()), MWIC_E_WRONG_CARD_TYPE);
    EXPECT_EQ(mwic().srd_4442(1, 250, 8, back.data()), MWIC_E_RANGE);
}

// The srd_24c64 list gives two normal reads and then -106 for good. The second auto_init setting
// takes effect on the very next call because the value changed. The forced swr_24c64 leaves byte
// 33 at 0x00. Four reads, two auto_init, one write and two reads make nine logged calls.
TEST_F(FakeCard, ForcedResultsFollowTheListAndSkipTheEffect) {
    setenv("MWIC_FAKE_RESULT_srd_24c64", "-,-,-106", 1);
    Bytes memory(8192, 0x00);
    memory[32] = 0x0A;
    put_image(at24c64_image(memory));
    setenv("MWIC_FAKE_CARD", image_.c_str(), 1);
    Bytes buffer(2, 0xEE);
    EXPECT_EQ(mwic().srd_24c64(1, 32, 2, buffer.data()), MWIC_OK);
    EXPECT_EQ(buffer, (Bytes{0x0A, 0x00}));
    EXPECT_EQ(mwic().srd_24c64(1, 32, 2, buffer.data()), MWIC_OK);
    buffer.assign(2, 0xEE);
    EXPECT_EQ(mwic().srd_24c64(1, 32, 2, buffer.data()), -106);
    EXPECT_EQ(mwic().srd_24c64(1, 32, 2, buffer.data()), -106) << "the last entry repeats";
    EXPECT_EQ(buffer, (Bytes{0xEE, 0xEE})) << "a forced call touched the buffer";

    setenv("MWIC_FAKE_RESULT_auto_init", "-103", 1);
    EXPECT_EQ(mwic().auto_init(0, 9600), -103);
    setenv("MWIC_FAKE_RESULT_auto_init", "7", 1);
    EXPECT_EQ(mwic().auto_init(0, 9600), 7);

    setenv("MWIC_FAKE_RESULT_swr_24c64", "-112", 1);
    const Bytes header{0x0A, 0x09};
    EXPECT_EQ(mwic().swr_24c64(1, 32, 2, header.data()), -112);
    unsetenv("MWIC_FAKE_RESULT_swr_24c64");
    // This read is still forced, because srd_24c64's variable is unchanged and the call is past
    // the end of its list.
    EXPECT_EQ(mwic().srd_24c64(1, 33, 1, buffer.data()), -106);
    unsetenv("MWIC_FAKE_RESULT_srd_24c64");
    EXPECT_EQ(mwic().srd_24c64(1, 33, 1, buffer.data()), MWIC_OK);
    EXPECT_EQ(buffer[0], 0x00) << "the forced write changed the card";
    EXPECT_EQ(log_lines().size(), 9u) << "forced calls are logged too";
}

// Byte i of the card holds the value i, so bytes 28-31 read 28 to 31. The write shows up in later
// reads, but the file text stays the same.
TEST_F(FakeCard, ServesACardFromAHexFileAndNeverWritesIt) {
    std::string text;
    for (int i = 0; i < 256; ++i) {
        const Bytes byte{static_cast<std::uint8_t>(i)};
        text += hex(byte) + (i % 16 == 15 ? "\n" : " ");
    }
    put_image(text);
    setenv("MWIC_FAKE_CARD", image_.c_str(), 1);
    Bytes buffer(4);
    ASSERT_EQ(mwic().srd_4442(1, 28, 4, buffer.data()), MWIC_OK);
    EXPECT_EQ(buffer, (Bytes{28, 29, 30, 31}));
    const Bytes data{9, 9, 9, 9};
    ASSERT_EQ(mwic().swr_4442(1, 28, 4, data.data()), MWIC_OK);
    ASSERT_EQ(mwic().srd_4442(1, 28, 4, buffer.data()), MWIC_OK);
    EXPECT_EQ(buffer, data);
    EXPECT_EQ(image_text(), text);
}

// Every card call fails with the buffer untouched, while dv_beep does not use the card and still
// returns MWIC_OK.
TEST_F(FakeCard, UnusableCardFileFailsEveryCardCall) {
    put_image("not a card");
    setenv("MWIC_FAKE_CARD", image_.c_str(), 1);
    Bytes buffer(4, 0xEE);
    EXPECT_EQ(mwic().srd_4442(1, 28, 4, buffer.data()), MWIC_E_IMAGE);
    EXPECT_EQ(mwic().csc_4442(1, 3, kPsc.data()), MWIC_E_IMAGE);
    EXPECT_EQ(buffer, Bytes(4, 0xEE));
    EXPECT_EQ(mwic().dv_beep(1, 10), MWIC_OK);
}

} // namespace
