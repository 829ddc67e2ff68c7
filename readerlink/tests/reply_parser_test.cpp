// The reply parser and the request builder, without a port.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame.h"

using zarvel::frame::build_request;
using zarvel::frame::kFrameFailure;
using zarvel::frame::ReplyParser;

namespace {

// What one run of parse() yields: the finish() status, the length it reported, the data cut to
// that length, and how many characters were fed.
struct Parsed {
    std::int32_t result;
    std::int32_t length;
    std::vector<std::uint8_t> data;
    std::size_t consumed; // characters fed before the parser said stop
};

// Feeds `input` until the parser stops or the input runs out (a time-out).
Parsed parse(const std::string& input, int expected) {
    // The parser is told how many data bytes the caller accepts.
    ReplyParser parser(expected);
    std::size_t consumed = 0;
    for (char c : input) {
        ++consumed;
        // The character that makes feed return true is counted, so consumed includes the one that
        // stopped parsing.
        if (parser.feed(static_cast<std::uint8_t>(c))) break;
    }
    // Filled with 0xAA and then cut to the returned length, so bytes that finish() did not write
    // never reach the comparison.
    std::vector<std::uint8_t> buffer(256, 0xAA);
    // length goes in as the number of bytes accepted and comes back as the number delivered.
    std::int32_t length = expected;
    const std::int32_t result = parser.finish(buffer.data(), &length);
    buffer.resize(static_cast<std::size_t>(length));
    return {result, length, buffer, consumed};
}

// Builds one request into a buffer of the largest request size and returns only the bytes written.
std::string request(std::uint32_t code, const std::string& payload) {
    std::uint8_t out[zarvel::frame::kMaxRequest];
    const std::size_t n = build_request(code, payload.c_str(), payload.size(), out);
    return std::string(reinterpret_cast<char*>(out), n);
}

} // namespace

// Each checksum is the low byte of the sum of the characters after '~': "0022040318" sums to 500,
// and 500 & 0xFF = 0xF4. A code above 0xFF fills all four code digits.
TEST(RequestBuilder, WorkedExamples) {
    EXPECT_EQ(request(0x26, ""), "~00260028\r");
    EXPECT_EQ(request(0x27, "0A"), "~0027020A9C\r");
    EXPECT_EQ(request(0x22, "0318"), "~0022040318F4\r");
    EXPECT_EQ(request(0x0123, ""), "~01230026\r");
}

// 255 payload characters frame as 1 + 4 + 2 + 255 + 2 + 1 = 265 bytes. 256 does not fit the
// two-digit length field and 0x10000 does not fit the four code digits, so both give 0.
TEST(RequestBuilder, RefusesWhatCannotBeFramed) {
    std::uint8_t out[zarvel::frame::kMaxRequest];
    const std::string longest(255, 'A');
    EXPECT_EQ(build_request(0x21, longest.c_str(), 255, out), 265u);
    EXPECT_EQ(build_request(0x21, longest.c_str(), 256, out), 0u);
    EXPECT_EQ(build_request(0x10000, "", 0, out), 0u);
}

struct ParserCase {
    const char* name;
    std::string input;
    int expected;
    std::int32_t result;
    std::vector<std::uint8_t> data;
};

void PrintTo(const ParserCase& c, std::ostream* os) {
    *os << c.name;
}

class ReplyParserTable : public ::testing::TestWithParam<ParserCase> {};

// The returned length must match the data size, so a failure delivers no bytes.
TEST_P(ReplyParserTable, Decodes) {
    const auto& c = GetParam();
    const Parsed p = parse(c.input, c.expected);
    EXPECT_EQ(p.result, c.result);
    EXPECT_EQ(p.data, c.data);
    EXPECT_EQ(p.length, static_cast<std::int32_t>(c.data.size()));
}

// A reply is '~', four status digits, a two-digit length in characters, the data pairs, two
// checksum digits and a CR. In the worked example, 000004 and 1234 sum to 494, whose low byte is
// 0xEE. More data than expected fails and fewer passes; one stray character before the CR is
// tolerated, but two fail.
INSTANTIATE_TEST_SUITE_P(
    Frames, ReplyParserTable,
    ::testing::Values(
        ParserCase{"worked_example", "~0000041234EE\r", 2, 0, {0x12, 0x34}},
        ParserCase{"fewer_than_expected", "~0000041234EE\r", 8, 0, {0x12, 0x34}},
        ParserCase{"more_than_expected", "~0000041234EE\r", 1, kFrameFailure, {}},
        ParserCase{"no_data_expected_zero", "~00000020\r", 0, 0, {}},
        // a data length of 1 counts as no data byte
        ParserCase{"odd_length_rounds_down", "~00000121\r", 0, 0, {}},
        ParserCase{"one_byte_refused_at_zero", "~0000021285\r", 0, kFrameFailure, {}},
        ParserCase{"noise_before_frame", "xx\r12~0000041234EE\r", 2, 0, {0x12, 0x34}},
        ParserCase{"restart_in_mid_frame", "~0000~0000041234EE\r", 2, 0, {0x12, 0x34}},
        ParserCase{"stray_char_tolerated", "~0000041234EEX\r", 2, 0, {0x12, 0x34}},
        ParserCase{"stray_pair_fails", "~0000041234EEXY\r", 2, kFrameFailure, {}},
        ParserCase{"bad_checksum", "~0000041234EF\r", 2, kFrameFailure, {}},
        ParserCase{"lower_case_checksum", "~000004ab124a\r", 2, kFrameFailure, {}},
        // a5 is summed as sent but decodes as 0
        ParserCase{"lower_case_data_pair", "~000002a5B8\r", 1, 0, {0x00}},
        // 5G decodes as 5: decoding stops at the first non-digit
        ParserCase{"partial_pair", "~0000025G9E\r", 1, 0, {0x05}},
        ParserCase{"cr_before_checksum", "~00000412\r", 2, kFrameFailure, {}},
        ParserCase{"cr_abandons_then_valid_frame", "~0000\r~0000041234EE\r", 2, 0, {0x12, 0x34}},
        ParserCase{"no_cr_accepted_at_timeout", "~0000041234EE", 2, 0, {0x12, 0x34}},
        ParserCase{"nothing_at_all", "", 2, kFrameFailure, {}},
        ParserCase{"garbage_only", "hello world", 2, kFrameFailure, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Status 7 is returned, and the two data bytes are still delivered.
TEST(ReplyParser, NonzeroStatusStillDeliversData) {
    // status 0x07, two data bytes 0xAB 0xCD
    std::string body = "0007"
                       "04"
                       "ABCD";
    unsigned sum = 0;
    for (char c : body)
        sum += static_cast<unsigned char>(c);
    char cs[3];
    std::snprintf(cs, sizeof cs, "%02X", sum & 0xFF);
    const Parsed p = parse("~" + body + cs + "\r", 4);
    EXPECT_EQ(p.result, 7);
    EXPECT_EQ(p.data, (std::vector<std::uint8_t>{0xAB, 0xCD}));
}

TEST(ReplyParser, StopsAtByteLimitWithinAFrame) {
    // Expected 0: reading stops once 10 pairs follow the '~', whatever comes.
    const std::string endless = "~0000FE" + std::string(200, '1');
    const Parsed p = parse(endless, 0);
    EXPECT_EQ(p.result, kFrameFailure);
    // One '~' plus ten two-character pairs makes 21 characters fed.
    EXPECT_EQ(p.consumed, 1u + 2 * 10);
}

// Parsing stops on the Y that completes the stray pair, so "more" is never fed.
TEST(ReplyParser, StopsRightAfterAnOverrunPair) {
    const Parsed p = parse("~0000041234EEXYmore", 2);
    EXPECT_EQ(p.result, kFrameFailure);
    EXPECT_EQ(p.consumed, std::string("~0000041234EEXY").size());
}

TEST(ReplyParser, LargestReplyFits) {
    // 127 data bytes: the most one frame can carry (length field FE).
    std::string body = "0000FE";
    for (int i = 0; i < 127; ++i)
        body += "5A";
    unsigned sum = 0;
    for (char c : body)
        sum += static_cast<unsigned char>(c);
    char cs[3];
    std::snprintf(cs, sizeof cs, "%02X", sum & 0xFF);
    // An expected count of 245 is well above 127, so the largest frame is accepted in full.
    const Parsed p = parse("~" + body + cs + "\r", 245);
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.length, 127);
}

// The overall reply deadline: the figures zarvel.h documents.
TEST(ReplyDeadline, FollowsTheLineRate) {
    struct Case {
        long baud;
        std::int64_t ms;
    };
    // Nonpositive rates, and rates of 4800 and up, keep the 5000 ms floor. In the rows below 4800
    // the deadline rises as the rate falls: 2400 gives 5910 and 450 gives 25012.
    const Case cases[] = {
        {0, 5000},     {-1, 5000},   {115200, 5000}, {9600, 5000}, {4800, 5000},  {2400, 5910},
        {1200, 10318}, {600, 19134}, {450, 25012},   {300, 36768}, {1, 10581500},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zarvel::frame::reply_deadline_ms(c.baud), c.ms) << c.baud;
}
