// The typed key against the encoder form's own conversion of its field texts:
// the same values must give the same 24 bytes.
#include <gtest/gtest.h>

#include "frontdesk.h"
#include "mwic_32.h"
#include "tovix/fields.h"

namespace {

using frontdesk::DateTime;
using frontdesk::Key;
using frontdesk::KeyField;
using frontdesk::TimeOfDay;

// Runs the encoder form's own text-to-record conversion, handing it mwic_32's asc_hex and hex_asc.
// It then copies the bytes into a Record so both sides compare as one type.
frontdesk::Record form_bytes(const tovix::KeyFields& fields) {
    tovix::KeyRecord record{};
    tovix::fields_to_record(fields, record, {asc_hex, hex_asc});
    frontdesk::Record out{};
    std::copy(record.begin(), record.end(), out.begin());
    return out;
}

// One row pairs the form's eleven field texts with the typed Key that must pack to the same bytes.
struct SameBytes {
    const char* name;
    tovix::KeyFields texts;
    Key key;
};

// Arguments follow Key's member order: card type, hotel, area, floor, room, serial, floor count,
// validity start and end, then the daily time window.
Key key(int card_type, const char* hotel, int area, int floor, int room, int serial, int count,
        DateTime from, DateTime to, TimeOfDay time_from, TimeOfDay time_to) {
    return {card_type, hotel, area, floor, room, serial, count, from, to, time_from, time_to};
}

// Two-digit years in the form texts stand for 20xx, e.g. "06-07-18" pairs with 2006-07-18. A date
// written without a time pairs with 00:00.
const SameBytes kSameBytes[] = {
    {"form's initial texts", tovix::initial_fields(), Key{}},
    {"a guest's key",
     {"12", "A1B2C3", "2", "5", "12", "3", "0", "26-12-12 14:00", "26-12-14 12:00", "00:00",
      "23:59"},
     key(12, "A1B2C3", 2, 5, 12, 3, 0, {2026, 12, 12, 14, 0}, {2026, 12, 14, 12, 0}, {0, 0},
         {23, 59})},
    {"lowest values and a leap day",
     {"0", "000000", "0", "0", "0", "0", "0", "28-02-29 00:00", "00-01-01 00:00", "00:00", "00:00"},
     key(0, "000000", 0, 0, 0, 0, 0, {2028, 2, 29, 0, 0}, {2000, 1, 1, 0, 0}, {0, 0}, {0, 0})},
    {"highest values",
     {"255", "FFFFFF", "255", "255", "255", "255", "255", "99-12-31 23:59", "99-12-31 23:59",
      "23:59", "23:59"},
     key(255, "FFFFFF", 255, 255, 255, 255, 255, {2099, 12, 31, 23, 59}, {2099, 12, 31, 23, 59},
         {23, 59}, {23, 59})},
    {"a date without a time, a day window",
     {"1", "333033", "1", "1", "1", "1", "2", "06-07-18", "06-07-19", "08:30", "17:45"},
     key(1, "333033", 1, 1, 1, 1, 2, {2006, 7, 18, 0, 0}, {2006, 7, 19, 0, 0}, {8, 30}, {17, 45})},
};

TEST(TypedKey, GivesTheFormsBytes) {
    for (const auto& row : kSameBytes) {
        SCOPED_TRACE(row.name);
        const frontdesk::Record typed = frontdesk::to_record(row.key);
        // Only the first 23 bytes are compared as hex. Byte 23 of the typed record must stay zero,
        // which the next line checks.
        EXPECT_EQ(frontdesk::to_hex(typed.data(), 23),
                  frontdesk::to_hex(form_bytes(row.texts).data(), 23));
        EXPECT_EQ(typed[23], 0);
        // The round trip must hold: unpacking the typed record gives back the row's Key unchanged.
        EXPECT_EQ(frontdesk::from_record(typed), row.key);
    }
}

TEST(TypedKey, InitialKeyIsTheFormsInitialRecord) {
    const frontdesk::Record r = frontdesk::to_record(Key{});
    // The 46 hex digits are the 23 unsealed bytes of a default Key. They must equal the form's
    // initial record.
    EXPECT_EQ(frontdesk::to_hex(r.data(), 23), "0133303301010101000607181200060719120000002359");
}

// Each row spoils one field of a default Key and names the field and a piece of text the error's
// reason must contain.
struct BadField {
    const char* name;
    void (*spoil)(Key&);
    KeyField field;
    const char* reason;
};

// Calendar rows are included: 30 February never exists, and 29 February fails in 2027 because that
// year is not a leap year.
const BadField kBadFields[] = {
    {"card type 256", [](Key& k) { k.card_type = 256; }, KeyField::card_type,
     "256 is outside 0 to 255"},
    {"negative area", [](Key& k) { k.area = -1; }, KeyField::area, "-1 is outside 0 to 255"},
    {"floor 1000", [](Key& k) { k.floor = 1000; }, KeyField::floor, "outside 0 to 255"},
    {"room 300", [](Key& k) { k.room = 300; }, KeyField::room, "300 is outside 0 to 255"},
    {"card serial 256", [](Key& k) { k.card_serial = 256; }, KeyField::card_serial, "outside"},
    {"floor count 256", [](Key& k) { k.floor_count = 256; }, KeyField::floor_count, "outside"},
    {"hotel of five digits", [](Key& k) { k.hotel = "33303"; }, KeyField::hotel, "six"},
    {"hotel not hex", [](Key& k) { k.hotel = "33303G"; }, KeyField::hotel, "hexadecimal"},
    {"year 1999", [](Key& k) { k.valid_from.year = 1999; }, KeyField::valid_from, "year"},
    {"year 2100", [](Key& k) { k.valid_to.year = 2100; }, KeyField::valid_to, "year"},
    {"30 February",
     [](Key& k) {
         k.valid_to = {2026, 2, 30, 0, 0};
     },
     KeyField::valid_to, "day"},
    {"29 February 2027",
     [](Key& k) {
         k.valid_from = {2027, 2, 29, 0, 0};
     },
     KeyField::valid_from, "day"},
    {"month 13", [](Key& k) { k.valid_from.month = 13; }, KeyField::valid_from, "month"},
    {"hour 24", [](Key& k) { k.time_from.hour = 24; }, KeyField::time_from, "hour"},
    {"minute 60", [](Key& k) { k.time_to.minute = 60; }, KeyField::time_to, "minute"},
};

TEST(TypedKey, OutOfRangeNamesTheField) {
    for (const auto& row : kBadFields) {
        SCOPED_TRACE(row.name);
        Key k;
        row.spoil(k);
        // validate reports a bad field as a value rather than throwing, and it must name exactly
        // the spoiled field.
        const auto error = frontdesk::validate(k);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->field(), row.field);
        EXPECT_NE(error->reason().find(row.reason), std::string::npos) << error->reason();
        const std::string what = error->what();
        // rfind with position 0 returns 0 only when what() begins with the field's name.
        EXPECT_EQ(what.rfind(frontdesk::key_field_name(row.field), 0), 0u) << what;
        // The same spoiled key must also be refused by to_record, which throws KeyError.
        EXPECT_THROW(frontdesk::to_record(k), frontdesk::KeyError);
    }
}

// from_record checks the bytes it decodes. A month byte that is not two decimal digits, or an hour
// of 24, throws KeyError, and the month case names valid_to.
TEST(TypedKey, RecordThatIsNoKeyNamesTheField) {
    frontdesk::Record r = frontdesk::to_record(Key{});
    r[15] = 0x1A; // month of the end of validity, not a BCD pair
    try {
        frontdesk::from_record(r);
        FAIL() << "decoded a record with a non-BCD month";
    } catch (const frontdesk::KeyError& e) {
        EXPECT_EQ(e.field(), KeyField::valid_to);
    }
    r = frontdesk::to_record(Key{});
    r[21] = 0x24; // 24 o'clock
    EXPECT_THROW(frontdesk::from_record(r), frontdesk::KeyError);
}

} // namespace
