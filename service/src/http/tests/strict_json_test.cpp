// Bodies that could mean two things are refused, each with a sentence that
// names the member at fault.
#include <gtest/gtest.h>

#include "strict_json.h"

namespace {

using keycardd::http::JsonError;
using keycardd::http::parse_strict_json;
using namespace std::string_literals;

// One body that must be refused. member is the path JsonError reports; it is empty when the fault
// belongs to the body as a whole (a NUL byte, trailing bytes, bad syntax).
struct Refused {
    const char* name;
    std::string body;
    std::string member;   // JsonError::member()
    std::string sentence; // a part of what()
};

// Builds the member path expected for the nested-array case: "[0]" repeated 32 times.
std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

class StrictJsonRefuses : public testing::TestWithParam<Refused> {};

// Each case must throw JsonError; a body that parses fails the test. Both checks print what() so a
// mismatch shows the whole sentence.
TEST_P(StrictJsonRefuses, WithASentenceNamingTheMember) {
    const Refused& c = GetParam();
    try {
        parse_strict_json(c.body);
        FAIL() << "accepted " << c.body;
    } catch (const JsonError& e) {
        EXPECT_EQ(e.member(), c.member) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.sentence), std::string::npos) << e.what();
    }
}

// The cases built with the s suffix keep their embedded NUL, because a std::string made from a
// plain char pointer would stop at the first \0. The lambda turns each case's name into its test
// name.
INSTANTIATE_TEST_SUITE_P(
    Bodies, StrictJsonRefuses,
    testing::Values(
        Refused{"duplicate", R"({"reader": "nope", "reader": "desk-rf", "room": 101})", "reader",
                "\"reader\" appears twice"},
        Refused{"duplicate_nested", R"({"key": {"room": 1, "guest": 2, "room": 3}})", "key.room",
                "\"key.room\" appears twice"},
        Refused{"duplicate_in_array", R"({"rooms": [{"n": 1}, {"n": 2, "n": 3}]})", "rooms[1].n",
                "\"rooms[1].n\" appears twice"},
        Refused{"nul_after_value", "{\"room\": 101}\0{\"reader\": \"desk-rf2\"}"s, "",
                "NUL byte (at byte 13)"},
        Refused{"nul_inside", "{\"room\":\0 101}"s, "", "NUL byte"},
        Refused{"escaped_nul", R"({"reader": "desk\u0000rf"})", "reader", "NUL character"},
        Refused{"trailing_value", R"({"room": 101} {"room": 102})", "",
                "bytes after its JSON value"},
        Refused{"trailing_garbage", R"({"room": 101}x)", "", "bytes after its JSON value"},
        Refused{"overflow", R"({"room": 1e999})", "room", "1e999"},
        Refused{"two_to_the_64", R"({"room": 18446744073709551616})", "room",
                "out of the range of a 64-bit integer"},
        Refused{"below_int64", R"({"room": -9223372036854775809})", "room", "out of the range"},
        Refused{"large_exponent", R"({"key": {"room": 1e30}})", "key.room", "out of the range"},
        Refused{"in_array", R"({"rooms": [1, 2, 1e400]})", "rooms[2]", "out of the range"},
        Refused{"top_level_number", "1e999", "", "the body holds the number"},
        Refused{"syntax", R"({"room": 101,})", "", "not valid JSON (at byte"},
        Refused{"empty", "", "", "not valid JSON"},
        Refused{"too_deep", std::string(40, '[') + std::string(40, ']'), repeat("[0]", 32),
                "deeper than 32"}),
    [](const auto& info) { return std::string(info.param.name); });

// Sets the edges of what is accepted: UINT64_MAX and INT64_MIN fit, whitespace and a CRLF around
// the value are allowed, and the same key in two different objects is not a duplicate.
TEST(StrictJson, AcceptsWhatIsUnambiguous) {
    const auto v = parse_strict_json(
        R"( {"reader": "desk-rf", "room": 101, "max": 18446744073709551615,
             "min": -9223372036854775808, "rate": 1.5, "key": {"room": 1}, "list": [1, {"room": 2}],
             "same_name_elsewhere": {"reader": 1}} )"
        "\r\n");
    EXPECT_EQ(v["reader"], "desk-rf");
    EXPECT_EQ(v["max"].get<std::uint64_t>(), 18446744073709551615u);
    EXPECT_EQ(v["min"].get<std::int64_t>(), INT64_MIN);
    EXPECT_EQ(v["list"][1]["room"], 2);
    EXPECT_EQ(v["same_name_elsewhere"]["reader"], 1);
}

} // namespace
