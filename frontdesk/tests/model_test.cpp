// The value types on their own: every field error at once, the strict ISO
// texts, the calendar, the clock and the card names. Linked without readers.
#include <gtest/gtest.h>

#include "frontdesk_model.h"

namespace {

using frontdesk::DateTime;
using frontdesk::Key;
using frontdesk::KeyField;
using frontdesk::TimeOfDay;

// The fields are spoiled out of order, but check returns one error per field in record order.
// validate returns only the first of them, card_type here. 29 February 2027 fails because 2027 is
// no leap year.
TEST(KeyCheck, ListsEveryBadFieldInRecordOrder) {
    Key k;
    k.room = 300;
    k.card_type = -1;
    k.hotel = "12345G";
    k.valid_to = {2027, 2, 29, 12, 0};
    k.time_to = {24, 0};
    const auto errors = frontdesk::check(k);
    std::vector<KeyField> fields;
    for (const auto& e : errors)
        fields.push_back(e.field());
    EXPECT_EQ(fields, (std::vector<KeyField>{KeyField::card_type, KeyField::hotel, KeyField::room,
                                             KeyField::valid_to, KeyField::time_to}));
    ASSERT_TRUE(frontdesk::validate(k).has_value());
    EXPECT_EQ(frontdesk::validate(k)->field(), KeyField::card_type);
    EXPECT_TRUE(frontdesk::check(Key{}).empty());
}

// Issuing at 2026-12-13 10:30: a validity that ended before this minute is
// refused, one ending in it or starting later is not.
TEST(KeyCheck, AKeyToIssueMustNotHaveExpired) {
    // A fixed clock for the cases below. Expiry is judged by the minute, so with the extra 45 a
    // validity ending at 10:30 still passes at 10:30, while one ending at 10:29 has passed.
    const frontdesk::Clock clock = [] { return frontdesk::LocalTime{{2026, 12, 13, 10, 30}, 45}; };
    struct Case {
        DateTime from, to;
        const char* error; // the start of the error's text, or null
    };
    // An end before the start is also reported on valid_to, with both times in ISO form in the
    // text.
    const Case cases[] = {
        {{2026, 12, 1, 14, 0}, {2026, 12, 3, 12, 0}, "valid_to: 2026-12-03T12:00 has passed"},
        {{2026, 12, 13, 10, 0}, {2026, 12, 13, 10, 29}, "valid_to: 2026-12-13T10:29 has passed"},
        {{2026, 12, 13, 10, 0}, {2026, 12, 13, 10, 30}, nullptr},
        {{2026, 12, 20, 14, 0}, {2026, 12, 22, 12, 0}, nullptr},
        {{2026, 12, 14, 14, 0},
         {2026, 12, 13, 12, 0},
         "valid_to: 2026-12-13T12:00 lies before valid_from 2026-12-14T14:00"},
    };
    for (const Case& c : cases) {
        Key k;
        k.valid_from = c.from;
        k.valid_to = c.to;
        const auto error = frontdesk::validate(k, clock);
        if (c.error == nullptr) {
            EXPECT_FALSE(error) << error->what();
        } else {
            ASSERT_TRUE(error) << c.error;
            EXPECT_EQ(error->field(), KeyField::valid_to);
            // rfind at position 0 tests that what() begins with the expected text, e.g. "valid_to:
            // 2026-12-03T12:00 has passed".
            EXPECT_EQ(std::string(error->what()).rfind(c.error, 0), 0u) << error->what();
        }
    }
    // A date that is no date is reported once, not compared.
    Key bad;
    bad.valid_to = {2026, 2, 30, 12, 0};
    // 30 February gives one error only: the impossible date is not also compared with the clock.
    EXPECT_EQ(frontdesk::check(bad, clock).size(), 1u);
    // In record order: valid_to before time_to.
    Key both;
    both.time_to = {24, 0};
    // A default Key's validity has already ended by the fixed clock, so together with hour 24 in
    // time_to it yields exactly two errors, valid_to first.
    const auto errors = frontdesk::check(both, clock);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].field(), KeyField::valid_to);
    EXPECT_EQ(errors[1].field(), KeyField::time_to);
}

struct DateText {
    const char* text;
    std::optional<DateTime> value;
};

// The lenient parser takes four- or two-digit years, a T or blank, optional seconds that are
// dropped, slashes, a one-digit hour, surrounding blanks and a date alone (00:00). It refuses
// impossible dates, hour 24, a one-digit minute, mixed separators and a missing year.
const DateText kDateTexts[] = {
    {"2026-12-12T14:00", DateTime{2026, 12, 12, 14, 0}},
    {"2026-12-12 14:00", DateTime{2026, 12, 12, 14, 0}},
    {"2026-12-12T14:00:59", DateTime{2026, 12, 12, 14, 0}},
    {"26-12-12 14:00", DateTime{2026, 12, 12, 14, 0}},
    {" 06-07-18 ", DateTime{2006, 7, 18, 0, 0}},
    {"2028/02/29 9:05", DateTime{2028, 2, 29, 9, 5}},
    {"2027-02-29T00:00", std::nullopt},
    {"2026-13-01T00:00", std::nullopt},
    {"2026-12-12T24:00", std::nullopt},
    {"2026-12-12T14:0", std::nullopt},
    {"2026-12-12X14:00", std::nullopt},
    {"2026-12/12", std::nullopt},
    {"12-12", std::nullopt},
    {"", std::nullopt},
    {"tomorrow", std::nullopt},
};

TEST(LenientTexts, ParseTheFormsAndTheServicesLayouts) {
    for (const auto& row : kDateTexts) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(frontdesk::parse_date_time(row.text), row.value);
    }
    EXPECT_EQ(frontdesk::parse_time_of_day("23:59"), (TimeOfDay{23, 59}));
    EXPECT_EQ(frontdesk::parse_time_of_day("7:05"), (TimeOfDay{7, 5}));
    EXPECT_EQ(frontdesk::parse_time_of_day("24:00"), std::nullopt);
    EXPECT_EQ(frontdesk::parse_time_of_day("12"), std::nullopt);
    // to_iso writes a four-digit year and T, while to_form_text writes the form's two-digit year
    // and a blank.
    EXPECT_EQ(frontdesk::to_iso({2026, 1, 2, 3, 4}), "2026-01-02T03:04");
    EXPECT_EQ(frontdesk::to_form_text({2006, 7, 18, 12, 0}), "06-07-18 12:00");
    EXPECT_EQ(frontdesk::to_text(TimeOfDay{0, 5}), "00:05");
}

// What the service accepts: four-digit years 2000 to 2099, two-digit parts,
// T or a blank, optional seconds; nothing else.
const DateText kIsoTexts[] = {
    {"2026-12-12T14:00", DateTime{2026, 12, 12, 14, 0}},
    {"2026-12-12 14:00", DateTime{2026, 12, 12, 14, 0}},
    {"2026-12-12T14:00:59", DateTime{2026, 12, 12, 14, 0}},
    {"2028-02-29T00:00", DateTime{2028, 2, 29, 0, 0}},
    {"2099-12-31T23:59", DateTime{2099, 12, 31, 23, 59}},
    {"2000-01-01T00:00", DateTime{2000, 1, 1, 0, 0}},
    {"1999-12-31T23:59", std::nullopt},
    {"2100-01-01T00:00", std::nullopt},
    {"2027-02-29T00:00", std::nullopt},
    {"2026-12-12T14:00:60", std::nullopt},
    {"2026-12-12T14:00:5", std::nullopt},
    {"26-12-12 14:00", std::nullopt},
    {"2026-12-12", std::nullopt},
    {"2026/12/12T14:00", std::nullopt},
    {"2026-12-12T9:00", std::nullopt},
    {" 2026-12-12T14:00", std::nullopt},
    {"2026-12-12T14:00 ", std::nullopt},
    {"2026-1-12T14:00", std::nullopt},
    {"", std::nullopt},
};

// The strict parser refuses texts the lenient one accepts, such as "26-12-12 14:00", a date
// without a time, slashes, a one-digit hour or month and surrounding blanks. It also refuses years
// outside 2000 to 2099 and seconds that are 60 or a single digit.
TEST(IsoTexts, ParseOnlyTheServiceLayout) {
    for (const auto& row : kIsoTexts) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(frontdesk::parse_iso_date_time(row.text), row.value);
    }
    EXPECT_EQ(frontdesk::parse_iso_time_of_day("07:05"), (TimeOfDay{7, 5}));
    EXPECT_EQ(frontdesk::parse_iso_time_of_day("23:59"), (TimeOfDay{23, 59}));
    // A strict time of day needs exactly two digits, a colon and two digits, so seconds, a missing
    // colon or a one-digit hour are refused.
    for (const char* bad : {"7:05", "24:00", "12:60", "12:00:00", " 12:00", "1200", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(frontdesk::parse_iso_time_of_day(bad), std::nullopt);
    }
}

// The century rule applies: 2000 is a leap year, 2100 is not. days_in_month gives 0 for a month
// outside 1 to 12, and is_valid refuses month 0 and 31 June.
TEST(Calendar, MonthLengthsAndLeapYears) {
    EXPECT_TRUE(frontdesk::is_leap_year(2000));
    EXPECT_FALSE(frontdesk::is_leap_year(2100));
    EXPECT_TRUE(frontdesk::is_leap_year(2028));
    EXPECT_FALSE(frontdesk::is_leap_year(2027));
    EXPECT_EQ(frontdesk::days_in_month(2028, 2), 29);
    EXPECT_EQ(frontdesk::days_in_month(2027, 2), 28);
    EXPECT_EQ(frontdesk::days_in_month(2027, 4), 30);
    EXPECT_EQ(frontdesk::days_in_month(2027, 13), 0);
    EXPECT_FALSE(frontdesk::is_valid(DateTime{2027, 0, 1, 0, 0}));
    EXPECT_FALSE(frontdesk::is_valid(DateTime{2027, 6, 31, 0, 0}));
    EXPECT_TRUE(frontdesk::is_valid(DateTime{2027, 6, 30, 23, 59}));
}

// One row: adding minutes to from must give to. Negative minutes go back in time.
struct Shift {
    DateTime from;
    long long minutes;
    DateTime to;
};

const Shift kShifts[] = {
    {{2026, 12, 31, 23, 59}, 1, {2027, 1, 1, 0, 0}},
    {{2028, 2, 28, 12, 0}, 24 * 60, {2028, 2, 29, 12, 0}},
    {{2027, 2, 28, 12, 0}, 24 * 60, {2027, 3, 1, 12, 0}},
    {{2027, 3, 1, 0, 0}, -1, {2027, 2, 28, 23, 59}},
    {{2026, 1, 1, 0, 0}, 365LL * 24 * 60, {2027, 1, 1, 0, 0}},
};

TEST(Calendar, AddsAcrossMonthsAndYears) {
    for (const auto& row : kShifts) {
        SCOPED_TRACE(frontdesk::to_iso(row.from) + " + " + std::to_string(row.minutes));
        EXPECT_EQ(frontdesk::add_minutes(row.from, row.minutes), row.to);
        // Rows that are whole days also go through add_days, e.g. 1440 minutes is 1 day and 365 ×
        // 1440 is 365 days.
        if (row.minutes % (24 * 60) == 0) {
            EXPECT_EQ(frontdesk::add_days(row.from, static_cast<int>(row.minutes / (24 * 60))),
                      row.to);
        }
    }
    // One day back from 1 March 2028 lands on 29 February, since 2028 is a leap year. The time of
    // day stays 08:30.
    EXPECT_EQ(frontdesk::add_days({2028, 3, 1, 8, 30}, -1), (DateTime{2028, 2, 29, 8, 30}));
    // operator< orders chronologically, across a year end and across months whose numbers differ
    // in digit count.
    EXPECT_LT((DateTime{2026, 12, 31, 23, 59}), (DateTime{2027, 1, 1, 0, 0}));
    EXPECT_LT((DateTime{2026, 2, 1, 0, 0}), (DateTime{2026, 10, 1, 0, 0}));
}

TEST(Clock, CurrentMinuteReadsTheGivenClock) {
    // current_minute keeps the clock's minute and drops the extra value (58 here).
    const frontdesk::Clock fixed = [] { return frontdesk::LocalTime{{2026, 12, 13, 6, 59}, 58}; };
    EXPECT_EQ(frontdesk::current_minute(fixed), (DateTime{2026, 12, 13, 6, 59}));
    // Without an argument, the time is read from the system clock, so only its validity can be
    // checked.
    const DateTime now = frontdesk::current_minute();
    EXPECT_TRUE(frontdesk::is_valid(now));
}

// Every Card in kCards has a name that parses back to it. A name not in the list or an empty text
// gives nullopt, and the out-of-range value 9 is named "unknown card" and is not an RF card.
TEST(CardNames, OneNamePerKindBothWays) {
    for (frontdesk::Card card : frontdesk::kCards) {
        SCOPED_TRACE(frontdesk::card_name(card));
        EXPECT_EQ(frontdesk::parse_card(frontdesk::card_name(card)), card);
    }
    EXPECT_EQ(frontdesk::parse_card("EM4150"), std::nullopt);
    EXPECT_EQ(frontdesk::parse_card(""), std::nullopt);
    EXPECT_STREQ(frontdesk::card_name(static_cast<frontdesk::Card>(9)), "unknown card");
    EXPECT_FALSE(frontdesk::holds_key(frontdesk::Card::at24c64));
    EXPECT_FALSE(frontdesk::is_rf_card(static_cast<frontdesk::Card>(9)));
}

// --- rooms -------------------------------------------------------------------

TEST(RoomMap, RuleWithoutAFile) {
    // Without a file, the last two digits are the room and the digits before them the floor,
    // always in area 1. For example, "1517" gives floor 15 room 17 and "5" gives floor 0. Floor
    // 256, room 00, blanks, a sign or ten digits are refused.
    frontdesk::RoomMap rule;
    const std::vector<std::pair<std::string, std::optional<std::tuple<int, int, int>>>> cases = {
        {"206", std::tuple{1, 2, 6}},
        {"1205", std::tuple{1, 12, 5}},
        {"1517", std::tuple{1, 15, 17}},
        {"5", std::tuple{1, 0, 5}},
        {"25599", std::tuple{1, 255, 99}},
        {"25600", std::nullopt},
        {"300", std::nullopt},
        {"", std::nullopt},
        {"20 6", std::nullopt},
        {"-206", std::nullopt},
        {"0000000206", std::nullopt},
    };
    for (const auto& [rn, want] : cases) {
        auto got = rule.find(rn);
        ASSERT_EQ(got.has_value(), want.has_value()) << rn;
        if (got) {
            EXPECT_EQ((std::tuple{got->area, got->floor, got->room}), *want) << rn;
        }
    }
    // The rule also works in reverse only for area 1 and a nonzero room. Other places get no
    // number.
    EXPECT_EQ(rule.room_number(frontdesk::Place{1, 2, 6}), "206");
    EXPECT_EQ(rule.room_number(frontdesk::Place{1, 12, 5}), "1205");
    EXPECT_EQ(rule.room_number(frontdesk::Place{2, 2, 6}), std::nullopt);
    EXPECT_EQ(rule.room_number(frontdesk::Place{1, 2, 0}), std::nullopt);
}

TEST(RoomMap, FileListsTheOnlyRooms) {
    // Each line is NUMBER,area,floor,room, with a room number that need not be digits ("A1").
    // Lines starting with '#', empty lines, blanks after commas and CRLF endings are taken.
    frontdesk::RoomMap map =
        frontdesk::RoomMap::from_text("# rooms\n206,2,5,12\nA1, 3, 0, 1\r\n\n", "rooms.csv");
    EXPECT_EQ(map.size(), 2u);
    auto p = map.find("206");
    ASSERT_TRUE(p);
    EXPECT_EQ((std::tuple{p->area, p->floor, p->room}), (std::tuple{2, 5, 12}));
    EXPECT_TRUE(map.find("A1"));
    EXPECT_FALSE(map.find("207")); // the rule does not apply beside a file
    EXPECT_EQ(map.room_number(frontdesk::Place{3, 0, 1}), "A1");
}

TEST(RoomMap, FileErrorsNameTheLine) {
    // Errors begin with the given name and the line number, counting empty lines. A duplicate room
    // is reported on its second listing.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"206,1,2\n", "rooms.csv:1: expected \"NUMBER"},
        {"206,1,2,6\n207,1,2,300\n", "rooms.csv:2: room \"300\""},
        {"206,1,2,6\n206,1,2,7\n", "rooms.csv:2: room 206 is listed twice"},
        {"\n\n206,x,2,6\n", "rooms.csv:3: area \"x\""},
    };
    for (const auto& [text, want] : cases) {
        try {
            frontdesk::RoomMap::from_text(text, "rooms.csv");
            ADD_FAILURE() << "accepted: " << text;
        } catch (const frontdesk::RoomsError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(want, 0), 0u) << e.what();
        }
    }
}

} // namespace
