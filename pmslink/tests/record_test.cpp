// The record codec: framing, field order and values as sent, and the parser's
// recovery from malformed, oversized and truncated records.
#include <gtest/gtest.h>

#include "pmslink/record.h"

using namespace pmslink;

namespace {

// Wraps a body in the STX/ETX framing the parser looks for, so stx("LA|") is five bytes: STX, 'L',
// 'A', '|', ETX.
std::string stx(const std::string& body) {
    return std::string(1, kStx) + body + kEtx;
}

// One table row: the raw bytes fed in, the records expected in their to_text() form, and the drop
// reasons expected, each list in arrival order.
struct ParseCase {
    const char* name;
    std::string input;
    std::vector<std::string> records; // as to_text() shows them
    std::vector<DropReason> drops;
};

class ParseTable : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, WholeAndByteByByte) {
    const ParseCase& c = GetParam();
    // Each case runs twice, once fed whole and once one byte per feed() call, so the results must
    // not depend on how the bytes are split across reads; a fresh parser per pass keeps state from
    // the first pass out of the second.
    for (bool bytewise : {false, true}) {
        RecordParser parser;
        std::vector<std::string> got;
        std::vector<DropReason> drops;
        // Gathers records and drop reasons over every feed() call, because byte-by-byte feeding
        // spreads one record's result across many calls.
        auto take = [&](const RecordParser::Result& r) {
            for (const Record& rec : r.records)
                got.push_back(to_text(rec));
            for (const auto& d : r.drops)
                drops.push_back(d.reason);
        };
        if (bytewise)
            for (char ch : c.input)
                take(parser.feed(std::string_view(&ch, 1)));
        else
            take(parser.feed(c.input));
        EXPECT_EQ(got, c.records) << c.name << (bytewise ? " (byte by byte)" : "");
        EXPECT_EQ(drops, c.drops) << c.name << (bytewise ? " (byte by byte)" : "");
    }
}

// A well-formed record placed after each bad one in the table, showing that the parser drops only
// the bad record and picks up again at the next STX.
const std::string kLs = "LS|DA261212|TI101500|";

// The size rows sit at the limit, which counts the framing bytes: STX + "KA|CT" (5) + 1992 padding
// + "|" + ETX is 2000 bytes and is kept, while one more padding byte makes 2001 and is dropped as
// oversized.
INSTANTIATE_TEST_SUITE_P(
    Records, ParseTable,
    testing::Values(
        ParseCase{"one record", stx(kLs), {kLs}, {}},
        ParseCase{"two records back to back", stx(kLs) + stx("LA|"), {kLs, "LA|"}, {}},
        ParseCase{
            "values keep their blanks", stx("KA|CT  two  blanks |"), {"KA|CT  two  blanks |"}, {}},
        ParseCase{"empty value", stx("KR|WS|KC1|"), {"KR|WS|KC1|"}, {}},
        ParseCase{"last field without its bar", stx("LA|DA261212"), {"LA|DA261212|"}, {}},
        ParseCase{"type alone", stx("LA"), {"LA|"}, {}},
        ParseCase{"stray bytes before STX", "\r\n" + stx(kLs), {kLs}, {DropReason::stray}},
        ParseCase{"lower-case type", stx("ls|DA1|") + stx(kLs), {kLs}, {DropReason::malformed}},
        ParseCase{"one-character type", stx("L|DA1|") + stx(kLs), {kLs}, {DropReason::malformed}},
        ParseCase{"no bar after type", stx("LSDA1|") + stx(kLs), {kLs}, {DropReason::malformed}},
        ParseCase{"field shorter than its ID",
                  stx("KR|KC1|R|") + stx(kLs),
                  {kLs},
                  {DropReason::malformed}},
        ParseCase{"empty field", stx("KR|KC1||") + stx(kLs), {kLs}, {DropReason::malformed}},
        ParseCase{"record cut short by STX",
                  std::string(1, kStx) + "KR|KC1|RN2" + stx(kLs),
                  {kLs},
                  {DropReason::truncated}},
        ParseCase{"2000 bytes is accepted",
                  stx("KA|CT" + std::string(1992, 'x') + "|"),
                  {"KA|CT" + std::string(1992, 'x') + "|"},
                  {}},
        ParseCase{"2001 bytes is dropped, the next kept",
                  stx("KA|CT" + std::string(1993, 'x') + "|") + stx(kLs),
                  {kLs},
                  {DropReason::oversized}},
        ParseCase{"endless record is dropped at the next STX",
                  std::string(1, kStx) + std::string(5000, 'y') + stx(kLs),
                  {kLs},
                  {DropReason::oversized}}),
    [](const testing::TestParamInfo<ParseCase>& info) {
        // Test names may hold only letters, digits and underscores, so every other character
        // becomes '_'; "2000 bytes is accepted" turns into "2000_bytes_is_accepted".
        std::string n = info.param.name;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(RecordParser, OversizedDropCountsEveryByte) {
    RecordParser parser;
    auto r = parser.feed(stx("KA|CT" + std::string(1993, 'x') + "|"));
    ASSERT_EQ(r.drops.size(), 1u);
    // The drop's byte count covers the whole framed record, STX and ETX included: 1 + 5 + 1993 + 1
    // + 1 = 2001.
    EXPECT_EQ(r.drops[0].bytes, 2001u);
}

// find() gives nullptr for an absent ID, while get() gives the value of a present one.
TEST(RecordParser, FieldsInTheOrderSentAndFoundByID) {
    RecordParser parser;
    auto r = parser.feed(stx("KR|RN206|KC1|G#12345|KTN|$2 x|"));
    ASSERT_EQ(r.records.size(), 1u);
    const Record& rec = r.records[0];
    EXPECT_EQ(rec.type, "KR");
    ASSERT_EQ(rec.fields.size(), 5u);
    EXPECT_EQ(rec.fields[0].id, "RN");
    EXPECT_EQ(rec.get("G#"), "12345");
    // The ID is always the first two characters of a field, so in "$2 x" the blank after "$2"
    // belongs to the value.
    EXPECT_EQ(rec.get("$2"), " x");
    EXPECT_EQ(rec.find("GD"), nullptr);
}

// A framed value of nullopt means frame() must refuse the record.
struct FrameCase {
    const char* name;
    Record record;
    std::optional<std::string> framed;
};

// frame() refuses a bar or ETX inside a value, an ID that is not two characters, a lower-case type
// and any result over 2000 bytes; the 2000-byte limit counts STX and ETX, as in the parser.
TEST(Frame, Table) {
    const std::vector<FrameCase> cases = {
        {"plain", Record{"KA", {{"AS", "OK"}, {"KC", "1"}}}, stx("KA|ASOK|KC1|")},
        {"empty value", Record{"KA", {{"WS", ""}}}, stx("KA|WS|")},
        {"bar in a value", Record{"KA", {{"CT", "a|b"}}}, std::nullopt},
        {"ETX in a value", Record{"KA", {{"CT", std::string("a") + kEtx}}}, std::nullopt},
        {"three-character ID", Record{"KA", {{"ASX", "OK"}}}, std::nullopt},
        {"lower-case type", Record{"ka", {}}, std::nullopt},
        {"exactly 2000 bytes", Record{"KA", {{"CT", std::string(1992, 'z')}}},
         stx("KA|CT" + std::string(1992, 'z') + "|")},
        {"2001 bytes", Record{"KA", {{"CT", std::string(1993, 'z')}}}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(frame(c.record), c.framed) << c.name;
}

TEST(Frame, RoundTripsThroughTheParser) {
    // The leading, trailing and doubled blanks in GN must come back unchanged after framing and
    // parsing.
    Record rec{"KR", {{"KC", "1"}, {"RN", "206"}, {"GN", " Mr  Smith "}, {"G#", "77"}}};
    RecordParser parser;
    auto r = parser.feed(*frame(rec));
    ASSERT_EQ(r.records.size(), 1u);
    // Comparing the text forms checks type, field order and values in one step.
    EXPECT_EQ(to_text(r.records[0]), to_text(rec));
}

} // namespace
