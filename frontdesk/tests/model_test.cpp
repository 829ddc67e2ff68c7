// The value types on their own: every field error at once, the strict ISO
// texts, the calendar, the clock and the card names. Linked without readers.
#include <gtest/gtest.h>

#include "frontdesk_model.h"

namespace {

using frontdesk::DateTime;
using frontdesk::Key;
using frontdesk::KeyField;
using frontdesk::TimeOfDay;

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

struct DateText {
    const char* text;
    std::optional<DateTime> value;
};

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

TEST(IsoTexts, ParseOnlyTheServiceLayout) {
    for (const auto& row : kIsoTexts) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(frontdesk::parse_iso_date_time(row.text), row.value);
    }
    EXPECT_EQ(frontdesk::parse_iso_time_of_day("07:05"), (TimeOfDay{7, 5}));
    EXPECT_EQ(frontdesk::parse_iso_time_of_day("23:59"), (TimeOfDay{23, 59}));
    for (const char* bad : {"7:05", "24:00", "12:60", "12:00:00", " 12:00", "1200", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(frontdesk::parse_iso_time_of_day(bad), std::nullopt);
    }
}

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
        if (row.minutes % (24 * 60) == 0) {
            EXPECT_EQ(frontdesk::add_days(row.from, static_cast<int>(row.minutes / (24 * 60))),
                      row.to);
        }
    }
    EXPECT_EQ(frontdesk::add_days({2028, 3, 1, 8, 30}, -1), (DateTime{2028, 2, 29, 8, 30}));
    EXPECT_LT((DateTime{2026, 12, 31, 23, 59}), (DateTime{2027, 1, 1, 0, 0}));
    EXPECT_LT((DateTime{2026, 2, 1, 0, 0}), (DateTime{2026, 10, 1, 0, 0}));
}

TEST(Clock, CurrentMinuteReadsTheGivenClock) {
    const frontdesk::Clock fixed = [] { return frontdesk::LocalTime{{2026, 12, 13, 6, 59}, 58}; };
    EXPECT_EQ(frontdesk::current_minute(fixed), (DateTime{2026, 12, 13, 6, 59}));
    const DateTime now = frontdesk::current_minute();
    EXPECT_TRUE(frontdesk::is_valid(now));
}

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

} // namespace
