// The simulator's script syntax: quoted values, placeholders and the line
// numbers of faults.
#include <gtest/gtest.h>

#include "script.h"

namespace {

// The quoted value keeps its inner blanks, and the unquoted pairs on either side are still split
// normally.
TEST(Script, ExpectTakesQuotedValuesWithBlanks) {
    const auto steps =
        pmssim::parse_script("expect KA AS=OK CT=\"Duplicate key for room 206\" RN=206\n");
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].type, "KA");
    const std::vector<std::pair<std::string, std::string>> want = {
        {"AS", "OK"}, {"CT", "Duplicate key for room 206"}, {"RN", "206"}};
    EXPECT_EQ(steps[0].fields, want);
}

// Line numbers count from 1 and include blank and comment lines; rfind(want, 0) == 0 checks that
// the message starts with the expected text.
TEST(Script, FaultsNameTheirLine) {
    const std::pair<const char*, const char*> cases[] = {
        {"start\nsend KR|KC1|GD{DATE-1}|\nsend KR|GD{DAY+1}|\n", "3: unknown placeholder {DAY+1}"},
        {"\n# a comment\nexpect KA CT=\"no end\n", "3: the quoted value"},
        {"expect KA CT\n", "1: expected ID=VALUE"},
        {"expect KA GD={TOMORROW}\n", "1: unknown placeholder {TOMORROW}"},
        {"wait 5\n", "1: unknown step"},
    };
    for (const auto& [text, want] : cases) {
        try {
            pmssim::parse_script(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(want, 0), 0u) << e.what();
        }
    }
}

TEST(Script, DatePlaceholdersCountDaysBothWays) {
    // A time on the last day of the year, so the offsets cross both the year end and the month
    // end.
    const frontdesk::LocalTime now{{2026, 12, 31, 10, 5}, 0};
    // +1 day gives 270101, and 10:05 gives TI100500 with the seconds as 00.
    EXPECT_EQ(pmssim::substitute("GD{DATE+1}|DA{DA}|TI{TI}|", now), "GD270101|DA261231|TI100500|");
    EXPECT_EQ(pmssim::substitute("GD{DATE-31}|", now), "GD261130|");
}

} // namespace
