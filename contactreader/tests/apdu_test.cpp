// The memory-card commands and the decoding of the readers' answers, without
// a reader: golden commands, and every answer form the readers use.
#include <gtest/gtest.h>

#include "backend.h"
#include "mwic_32.h"
#include "pcsc/apdu.h"

namespace {

using mwic::CardType;
using mwic::apdu::Bytes;
using mwic::apdu::Response;

// Each command is expected as a fixed byte string starting 0xFF. An address is split high byte
// then low byte after the instruction: read(0x1FE0, 255) gives 1F E0 and then the length FF.
// Select can take more than one command: the SLE4442 needs one, the AT24C64 needs two, sent in
// order.
TEST(Apdu, Commands) {
    EXPECT_EQ(mwic::apdu::select(CardType::sle4442),
              (std::vector<Bytes>{{0xFF, 0xA4, 0x00, 0x00, 0x01, 0x06}}));
    EXPECT_EQ(mwic::apdu::select(CardType::at24c64),
              (std::vector<Bytes>{{0xFF, 0xA4, 0x00, 0x00, 0x01, 0x02},
                                  {0xFF, 0x01, 0x00, 0x00, 0x01, 0x05}}));
    EXPECT_EQ(mwic::apdu::read(0x1FE0, 255), (Bytes{0xFF, 0xB0, 0x1F, 0xE0, 0xFF}));
    const std::uint8_t data[] = {0xAA, 0xBB};
    // The byte count 02 comes from the array's size and sits between the address and the data, so
    // the data's length is never passed separately.
    EXPECT_EQ(mwic::apdu::write(0x0120, data), (Bytes{0xFF, 0xD0, 0x01, 0x20, 0x02, 0xAA, 0xBB}));
    const std::uint8_t code[3] = {0x12, 0x34, 0x56};
    EXPECT_EQ(mwic::apdu::present_code(code),
              (Bytes{0xFF, 0x20, 0x00, 0x00, 0x03, 0x12, 0x34, 0x56}));
    EXPECT_EQ(mwic::apdu::change_code(code),
              (Bytes{0xFF, 0xD2, 0x00, 0x01, 0x03, 0x12, 0x34, 0x56}));
    EXPECT_EQ(mwic::apdu::read_protection(), (Bytes{0xFF, 0xB2, 0x00, 0x00, 0x04}));
}

// One expected decoding of an answer to presenting the code; name is printed with any failure so
// the row can be found.
struct VerdictCase {
    const char* name;
    Response response;
    std::int32_t status;
    int counter; // -1: not told
};

// Three answer forms are covered. In 90 xx the low byte is the counter, 0 to 7. The older form is
// 90 00 with the counter in the first data byte. In 63 Cx, C2 is expected to give counter 3 and C0
// to give 0. A bare 90 00 means refused and locked. A counter above 7, 63 C9 and an unknown word
// all fall to MWIC_E_IO, so none of them can read as success.
TEST(Apdu, PresentCodeAnswers) {
    const VerdictCase cases[] = {
        {"90 07 accepted", {{}, 0x9007}, MWIC_OK, 7},
        {"90 03 refused", {{}, 0x9003}, MWIC_E_PSC_REFUSED, 3},
        {"90 00 refused, now locked", {{}, 0x9000}, MWIC_E_PSC_REFUSED, 0},
        {"older form accepted", {{0x07, 0x12, 0x34, 0x56}, 0x9000}, MWIC_OK, 7},
        {"older form refused", {{0x01, 0x00, 0x00, 0x00}, 0x9000}, MWIC_E_PSC_REFUSED, 1},
        {"63 C2 two tries left", {{}, 0x63C2}, MWIC_E_PSC_REFUSED, 3},
        {"63 C0 none left", {{}, 0x63C0}, MWIC_E_PSC_REFUSED, 0},
        {"counter above 7 is not an answer", {{}, 0x9010}, MWIC_E_IO, -1},
        {"63 C9 is not an answer", {{}, 0x63C9}, MWIC_E_IO, -1},
        {"unknown word never succeeds", {{}, 0x6F00}, MWIC_E_IO, -1},
        {"wrong card family", {{}, 0x6A81}, MWIC_E_WRONG_CARD_TYPE, -1},
    };
    for (const auto& c : cases) {
        const auto verdict = mwic::apdu::verdict_of(c.response);
        EXPECT_EQ(verdict.status, c.status) << c.name;
        // The counter is optional, and an empty one is turned into -1 so that it compares with the
        // table.
        EXPECT_EQ(verdict.counter ? int{*verdict.counter} : -1, c.counter) << c.name;
    }
}

// Only 90 00 maps to MWIC_OK here. 90 01 is MWIC_E_IO for status_of, even though verdict_of reads
// 90 xx as a counter.
TEST(Apdu, StatusWords) {
    const std::pair<std::uint16_t, std::int32_t> cases[] = {
        {0x9000, MWIC_OK},       {0x6A81, MWIC_E_WRONG_CARD_TYPE},
        {0x6B00, MWIC_E_RANGE},  {0x6982, MWIC_E_NOT_VERIFIED},
        {0x6983, MWIC_E_LOCKED}, {0x6581, MWIC_E_IO},
        {0x9001, MWIC_E_IO},     {0x0000, MWIC_E_IO},
    };
    for (const auto& [sw, status] : cases)
        EXPECT_EQ(mwic::apdu::status_of(sw), status) << std::hex << sw;
}

// split needs at least two bytes: the last two become the status word and the rest is data.
// protection_of reads four data bytes low byte first, so 01 00 00 80 gives 0x80000001. Fewer
// bytes, or no data for the counter, give nothing.
TEST(Apdu, SplitAndSmallAnswers) {
    EXPECT_FALSE(mwic::apdu::split(Bytes{0x90}));
    const auto r = mwic::apdu::split(Bytes{0x01, 0x02, 0x90, 0x00});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, (Bytes{0x01, 0x02}));
    EXPECT_EQ(r->sw, 0x9000);
    EXPECT_EQ(mwic::apdu::error_counter_of({{0x03, 0, 0, 0}, 0x9000}), 3);
    EXPECT_FALSE(mwic::apdu::error_counter_of({{}, 0x9000}));
    EXPECT_EQ(mwic::apdu::protection_of({{0x01, 0x00, 0x00, 0x80}, 0x9000}), 0x80000001u);
    EXPECT_FALSE(mwic::apdu::protection_of({{0x01, 0x00, 0x00}, 0x9000}));
}

// The SLE4442 bytes A2 13 10 91 are recognised both after 3B 04 and on their own. Any other
// answer, the empty one included, falls back to AT24C64.
TEST(Apdu, CardFamilyFromTheAnswerToReset) {
    EXPECT_EQ(mwic::apdu::family_of_atr(Bytes{0x3B, 0x04, 0xA2, 0x13, 0x10, 0x91}),
              CardType::sle4442);
    EXPECT_EQ(mwic::apdu::family_of_atr(Bytes{0xA2, 0x13, 0x10, 0x91}), CardType::sle4442);
    EXPECT_EQ(mwic::apdu::family_of_atr(Bytes{0x3B, 0x04, 0x49, 0x32, 0x43, 0x2E}),
              CardType::at24c64);
    EXPECT_EQ(mwic::apdu::family_of_atr(Bytes{}), CardType::at24c64);
}

// A null value means image, but the empty string is refused. Matching is exact and case-sensitive,
// and "pcsc:" must be followed by a non-empty name part.
TEST(ReaderChoice, Values) {
    using Kind = mwic::ReaderChoice::Kind;
    EXPECT_EQ(mwic::parse_reader_choice(nullptr)->kind, Kind::image);
    EXPECT_EQ(mwic::parse_reader_choice("image")->kind, Kind::image);
    EXPECT_EQ(mwic::parse_reader_choice("pcsc")->kind, Kind::pcsc_index);
    const auto named = mwic::parse_reader_choice("pcsc:ACR38");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->kind, Kind::pcsc_name);
    EXPECT_EQ(named->name_part, "ACR38");
    for (const char* bad : {"", "pcsc:", "PCSC", "pcsc ", "imagefile", "serial"})
        EXPECT_FALSE(mwic::parse_reader_choice(bad)) << bad;
}

} // namespace
