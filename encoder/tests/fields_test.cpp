// Field texts to key record bytes and back, with a local asc_hex/hex_asc pair.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovix/fields.h"

namespace {

using tovix::ConversionStatus;
using tovix::Field;
using tovix::FieldError;
using tovix::KeyFields;
using tovix::KeyRecord;

// Value of a hex digit in either case; any other character counts as 0.
int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

// Every text asc_hex saw, all 2*count characters of it (a short buffer shows up under
// the sanitizers, since this reads them all whatever they are).
std::vector<std::string> g_asc_hex_texts;

// Converts digit pairs without looking for a NUL. For example, "33A0" with count 2 gives 0x33,
// 0xA0.
std::int32_t KIT_CALL local_asc_hex(const char* text, unsigned char* dest, std::int32_t count) {
    g_asc_hex_texts.emplace_back(text, static_cast<std::size_t>(2 * count));
    for (std::int32_t i = 0; i < count; ++i)
        dest[i] = static_cast<unsigned char>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
    return 0;
}

// Writes two upper-case digits per byte and no terminator, leaving whatever follows the 2*count
// characters as the caller had it.
std::int32_t KIT_CALL local_hex_asc(const unsigned char* src, char* text, std::int32_t count) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (std::int32_t i = 0; i < count; ++i) {
        text[2 * i] = kDigits[src[i] >> 4];
        text[2 * i + 1] = kDigits[src[i] & 0xF];
    }
    return 0;
}

// A hex_asc that ends its text with a NUL, as some implementations do.
std::int32_t KIT_CALL terminating_hex_asc(const unsigned char* src, char* text,
                                          std::int32_t count) {
    // The buffer needs room for 2*count+1 characters because of the NUL written after the digits.
    local_hex_asc(src, text, count);
    text[2 * count] = '\0';
    return 0;
}

// The hex pair every conversion below uses, unless a test names its own.
const tovix::HexFunctions kHex{&local_asc_hex, &local_hex_asc};

// The bytes the initial field texts produce; tests check both conversion directions against them.
const KeyRecord kInitialBytes = {0x01, 0x33, 0x30, 0x33, 0x01, 0x01, 0x01, 0x01,
                                 0x00, 0x06, 0x07, 0x18, 0x12, 0x00, 0x06, 0x07,
                                 0x19, 0x12, 0x00, 0x00, 0x00, 0x23, 0x59, 0xEE};

// A record with every byte set to one value; 0xEE marks the bytes a conversion did not write.
KeyRecord filled(std::uint8_t byte) {
    KeyRecord r;
    r.fill(byte);
    return r;
}

// Converting the initial texts writes bytes 0 to 22. Byte 23 keeps the 0xEE from filled, which
// matches the last byte of kInitialBytes.
TEST(FieldsToRecord, InitialTextsGiveTheInitialBytesAndLeaveTheChecksumByte) {
    KeyRecord r = filled(0xEE);
    tovix::fields_to_record(tovix::initial_fields(), r, kHex);
    EXPECT_EQ(r, kInitialBytes);
}

// Reading kInitialBytes gives the texts below, and converting those texts again gives the same
// bytes, so both directions agree on this record.
TEST(RecordToFields, InitialBytesReadBackAsDecimalAndBcdTexts) {
    const KeyFields f = tovix::record_to_fields(kInitialBytes, kHex);
    EXPECT_EQ(f.card_type, "1");
    EXPECT_EQ(f.hotel, "333033  "); // six digits written over eight blanks
    EXPECT_EQ(f.area, "1");
    EXPECT_EQ(f.floor, "1");
    EXPECT_EQ(f.room, "1");
    EXPECT_EQ(f.card_serial, "1");
    EXPECT_EQ(f.floor_count, "0");
    EXPECT_EQ(f.start_date, "06-07-18 12:00");
    EXPECT_EQ(f.end_date, "06-07-19 12:00");
    EXPECT_EQ(f.start_time, "00:00");
    EXPECT_EQ(f.end_time, "23:59");

    KeyRecord again = filled(0xEE);
    tovix::fields_to_record(f, again, kHex);
    EXPECT_EQ(again, kInitialBytes);
}

// When hex_asc ends its own text, the hotel field holds only the six digits, with no trailing
// blanks.
TEST(RecordToFields, HexAscThatTerminatesItsTextGivesSixDigits) {
    const KeyFields f =
        tovix::record_to_fields(kInitialBytes, {&local_asc_hex, &terminating_hex_asc});
    EXPECT_EQ(f.hotel, "333033");
}

// A byte that is not two decimal digits shows as its hex pair, and that text is refused on the way
// back. The start date is converted before the end date, so the error names StartDate.
TEST(RecordToFields, ByteThatIsNoBcdPairShowsInHexAndDoesNotWriteBack) {
    KeyRecord r = kInitialBytes;
    r[10] = 0x1A; // start month
    r[15] = 0xFF; // end month
    const KeyFields f = tovix::record_to_fields(r, kHex);
    EXPECT_EQ(f.start_date, "06-1A-18 12:00");
    EXPECT_EQ(f.end_date, "06-FF-19 12:00");
    KeyRecord out = filled(0);
    try {
        tovix::fields_to_record(f, out, kHex);
        FAIL() << "no error";
    } catch (const FieldError& e) {
        EXPECT_EQ(e.field(), Field::StartDate);
        EXPECT_EQ(e.kind(), ConversionStatus::TypeMismatch);
    }
}

// One row of a byte-conversion table: the input text, the expected status, and a value that is
// checked only when the status is Ok.
struct ByteCase {
    const char* text;
    ConversionStatus status;
    int value;
};

// Test texts as parts of test names: blanks shown, nothing that breaks a name.
std::string shown(const char* text) {
    // Blanks become '_', and tab and newline become their escapes. An empty text becomes "empty",
    // so every case prints readably in names and messages.
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == ' ')
            out += '_';
        else if (*p == '\t')
            out += "\\t";
        else if (*p == '\n')
            out += "\\n";
        else
            out += *p;
    }
    return out.empty() ? "empty" : out;
}

// Lets gtest print a case by its shown text rather than by raw bytes.
void PrintTo(const ByteCase& c, std::ostream* os) {
    *os << shown(c.text);
}

class LenientByte : public ::testing::TestWithParam<ByteCase> {};

TEST_P(LenientByte, ReadsTheLeadingNumberAndRoundsHalfToEven) {
    const auto c = GetParam();
    const tovix::ByteResult r = tovix::lenient_byte(c.text);
    EXPECT_EQ(r.status, c.status) << '"' << c.text << '"';
    if (c.status == ConversionStatus::Ok) {
        EXPECT_EQ(r.value, c.value) << '"' << c.text << '"';
    }
}

// Short names that keep the case tables compact.
constexpr ConversionStatus Ok = ConversionStatus::Ok;
constexpr ConversionStatus Over = ConversionStatus::Overflow;
constexpr ConversionStatus Mismatch = ConversionStatus::TypeMismatch;

INSTANTIATE_TEST_SUITE_P(
    Table, LenientByte,
    ::testing::Values(ByteCase{"01", Ok, 1}, ByteCase{"abc", Ok, 0}, ByteCase{"", Ok, 0},
                      ByteCase{"2.5", Ok, 2}, ByteCase{"3.5", Ok, 4}, ByteCase{"254.5", Ok, 254},
                      ByteCase{"0.5000001", Ok, 1}, ByteCase{"-0.4", Ok, 0},
                      ByteCase{"-1", Over, 0}, ByteCase{"256", Over, 0}, ByteCase{"255.5", Over, 0},
                      ByteCase{"&H1F", Ok, 31}, ByteCase{"&h1f", Ok, 31}, ByteCase{"&O17", Ok, 15},
                      ByteCase{"&HFF", Ok, 255}, ByteCase{"&HFFFF", Over, 0}, // 16-bit -1
                      ByteCase{"&H", Ok, 0}, ByteCase{"&HG", Ok, 0}, ByteCase{"&O8", Ok, 0},
                      ByteCase{" 1 2 ", Ok, 12}, ByteCase{"\t7\n", Ok, 7},
                      ByteCase{"12abc", Ok, 12}, ByteCase{"1e2", Ok, 100}, ByteCase{"1d2", Ok, 100},
                      ByteCase{"1e", Ok, 1}, ByteCase{".5", Ok, 0}, ByteCase{"+3", Ok, 3},
                      ByteCase{"--3", Ok, 0}, ByteCase{"1.2.3", Ok, 1}, ByteCase{"1e400", Over, 0},
                      ByteCase{"1e-400", Ok, 0}, ByteCase{"&H100000001", Over, 0}));

class StrictByte : public ::testing::TestWithParam<ByteCase> {};

// Unlike the lenient form, a text that is not entirely a number is TypeMismatch; blanks around it
// are allowed. Empty text, blank text and "&H" without digits all fail this way. Rounding and
// range follow the lenient rows.
TEST_P(StrictByte, NeedsTheWholeTextToBeANumber) {
    const auto c = GetParam();
    const tovix::ByteResult r = tovix::strict_byte(c.text);
    EXPECT_EQ(r.status, c.status) << '"' << c.text << '"';
    if (c.status == ConversionStatus::Ok) {
        EXPECT_EQ(r.value, c.value) << '"' << c.text << '"';
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StrictByte,
    ::testing::Values(ByteCase{"00", Ok, 0}, ByteCase{" 7 ", Ok, 7}, ByteCase{"2.5", Ok, 2},
                      ByteCase{"3.5", Ok, 4}, ByteCase{"&H1F", Ok, 31}, ByteCase{"1e2", Ok, 100},
                      ByteCase{"abc", Mismatch, 0}, ByteCase{"", Mismatch, 0},
                      ByteCase{"  ", Mismatch, 0}, ByteCase{"12abc", Mismatch, 0},
                      ByteCase{"1 2", Mismatch, 0}, ByteCase{"&H", Mismatch, 0},
                      ByteCase{"-1", Over, 0}, ByteCase{"256", Over, 0}));

// valid tells whether a date is expected, and yymmddhhnn is its expected ten-digit formatting.
struct DateCase {
    const char* text;
    bool valid;
    const char* yymmddhhnn; // when valid
};

void PrintTo(const DateCase& c, std::ostream* os) {
    *os << shown(c.text);
}

class ParseDateTime : public ::testing::TestWithParam<DateCase> {};

// The rows require the year first, with two or four digits, and one separator repeated between the
// date parts. An optional hh:mm follows after a blank, with seconds dropped. Dates that do not
// exist are refused, so 29 February passes in 08 and 00 but not in 01, 06 or 1900.
TEST_P(ParseDateTime, AcceptsYearFirstLayoutsOfRealDates) {
    const auto c = GetParam();
    const auto value = tovix::parse_date_time(c.text);
    ASSERT_EQ(value.has_value(), c.valid) << '"' << c.text << '"';
    if (c.valid) {
        EXPECT_EQ(tovix::format_yymmddhhnn(*value), c.yymmddhhnn) << c.text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseDateTime,
    ::testing::Values(DateCase{"06-07-18 12:00", true, "0607181200"},
                      DateCase{"06-07-18", true, "0607180000"},
                      DateCase{" 06-07-18  9:05 ", true, "0607180905"},
                      DateCase{"2006-07-18 12:00:59", true, "0607181200"},
                      DateCase{"06/7/8 23:59", true, "0607082359"},
                      DateCase{"06.07.18", true, "0607180000"},
                      DateCase{"08-02-29", true, "0802290000"},
                      DateCase{"00-02-29", true, "0002290000"}, // 2000 is a leap year
                      DateCase{"01-02-29", false, ""}, DateCase{"06-02-29", false, ""},
                      DateCase{"1900-02-29", false, ""}, DateCase{"06-04-31", false, ""},
                      DateCase{"06-13-01", false, ""}, DateCase{"06-00-01", false, ""},
                      DateCase{"06-07-00", false, ""}, DateCase{"06-07-18 24:00", false, ""},
                      DateCase{"06-07-18 12:60", false, ""}, DateCase{"06-07/18", false, ""},
                      DateCase{"6-07-18", false, ""}, DateCase{"006-07-18", false, ""},
                      DateCase{"06-07-18T12:00", false, ""}, DateCase{"06-07-1812:00", false, ""},
                      DateCase{"06-07-18 12", false, ""}, DateCase{"18-07-2006", false, ""},
                      DateCase{"abc", false, ""}, DateCase{"", false, ""}));

// A time alone parses, but has_date is false; it still formats as hhnn.
TEST(ParseDateTime, BareTimeHasNoDate) {
    const auto value = tovix::parse_date_time("23:59");
    ASSERT_TRUE(value.has_value());
    EXPECT_FALSE(value->has_date);
    EXPECT_EQ(tovix::format_hhnn(*value), "2359");
}

// One field changed from the initial texts.
struct FieldCase {
    const char* name;
    // Pointer to the KeyFields string a case replaces, so one test body can change any field.
    std::string KeyFields::*member;
    const char* text;
    // first_byte and bytes give the record slice that must hold the expected bytes afterwards.
    std::size_t first_byte;
    std::vector<std::uint8_t> bytes;
};

void PrintTo(const FieldCase& c, std::ostream* os) {
    *os << c.name;
}

class OneField : public ::testing::TestWithParam<FieldCase> {};

// Starts from the initial texts, changes one field, converts into a 0xEE-filled record, and
// compares only that field's slice.
TEST_P(OneField, WritesItsBytes) {
    const auto& c = GetParam();
    KeyFields f = tovix::initial_fields();
    f.*c.member = c.text;
    KeyRecord r = filled(0xEE);
    tovix::fields_to_record(f, r, kHex);
    const std::vector<std::uint8_t> got(r.begin() + static_cast<long>(c.first_byte),
                                        r.begin() +
                                            static_cast<long>(c.first_byte + c.bytes.size()));
    EXPECT_EQ(got, c.bytes) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, OneField,
    ::testing::Values(
        FieldCase{"card type abc", &KeyFields::card_type, "abc", 0, {0x00}},
        FieldCase{"room 2.5", &KeyFields::room, "2.5", 6, {0x02}},
        FieldCase{"room 3.5", &KeyFields::room, "3.5", 6, {0x04}},
        FieldCase{"room &H1F", &KeyFields::room, "&H1F", 6, {0x1F}},
        FieldCase{"hotel in blanks", &KeyFields::hotel, " 333033 ", 1, {0x33, 0x30, 0x33}},
        FieldCase{"hotel lower case", &KeyFields::hotel, "abcdef", 1, {0xAB, 0xCD, 0xEF}},
        FieldCase{
            "date alone", &KeyFields::start_date, "06-07-18", 9, {0x06, 0x07, 0x18, 0x00, 0x00}},
        FieldCase{"four-digit year",
                  &KeyFields::end_date,
                  "2031-12-31 23:59",
                  14,
                  {0x31, 0x12, 0x31, 0x23, 0x59}},
        FieldCase{
            "time from a date-time", &KeyFields::start_time, "06-07-18 08:30", 19, {0x08, 0x30}},
        FieldCase{"time of a date alone", &KeyFields::end_time, "06-07-18", 21, {0x00, 0x00}},
        FieldCase{"floor count 12", &KeyFields::floor_count, "12", 8, {12}}),
    [](const auto& info) {
        // Parameterized test names may hold only letters, digits and '_', so every other character
        // of the case name becomes '_'.
        std::string name = info.param.name;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// A two-digit hotel code still reaches asc_hex as six characters, with the last four being NULs.
// Six characters is 2*count for the three hotel bytes.
TEST(FieldsToRecord, ShortHotelCodeNeverMakesAscHexReadPastTheText) {
    KeyFields f = tovix::initial_fields();
    f.hotel = "33";
    g_asc_hex_texts.clear();
    KeyRecord r = filled(0xEE);
    tovix::fields_to_record(f, r, kHex);
    ASSERT_FALSE(g_asc_hex_texts.empty());
    EXPECT_EQ(g_asc_hex_texts.front(), std::string("33\0\0\0\0", 6));
}

struct ErrorCase {
    const char* name;
    std::string KeyFields::*member;
    const char* text;
    Field field;
    ConversionStatus kind;
    std::size_t bytes_stored; // how many leading bytes in fill order are already written
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class FieldErrorCase : public ::testing::TestWithParam<ErrorCase> {};

// Bytes in the order the fields are converted.
const std::vector<std::size_t> kFillOrder = {0,  1,  2,  3,  4,  5,  6,  7,  9,  10, 11, 12,
                                             13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 8};

// A failing field ends the conversion. Bytes converted before it, counted in kFillOrder, hold
// their initial values, and every later byte keeps 0xEE. For example, room is byte 6, so
// bytes_stored 6 means bytes 0 to 5 are written. The message must name both the field and the
// status text.
TEST_P(FieldErrorCase, StopsAtTheFieldWithEarlierBytesStored) {
    const auto& c = GetParam();
    KeyFields f = tovix::initial_fields();
    f.*c.member = c.text;
    KeyRecord r = filled(0xEE);
    try {
        tovix::fields_to_record(f, r, kHex);
        FAIL() << c.name << ": no error";
    } catch (const FieldError& e) {
        EXPECT_EQ(e.field(), c.field) << c.name;
        EXPECT_EQ(e.kind(), c.kind) << c.name;
        EXPECT_NE(std::string(e.what()).find(tovix::status_text(c.kind)), std::string::npos);
        EXPECT_NE(std::string(e.what()).find(tovix::field_name(c.field)), std::string::npos);
    }
    for (std::size_t i = 0; i < kFillOrder.size(); ++i) {
        const std::size_t b = kFillOrder[i];
        const std::uint8_t expected = i < c.bytes_stored ? kInitialBytes[b] : 0xEE;
        EXPECT_EQ(r[b], expected) << c.name << " byte " << b;
    }
}

// End date starts at byte 14, after start date's bytes 9 to 13, so 13 bytes are stored. A bare
// time is not a date, so start date fails after the first eight bytes. Floor count is byte 8 and
// is converted last, so 22 bytes are stored.
INSTANTIATE_TEST_SUITE_P(
    Table, FieldErrorCase,
    ::testing::Values(
        ErrorCase{"card type 256", &KeyFields::card_type, "256", Field::CardType,
                  ConversionStatus::Overflow, 0},
        ErrorCase{"room -1", &KeyFields::room, "-1", Field::Room, ConversionStatus::Overflow, 6},
        ErrorCase{"room 256", &KeyFields::room, "256", Field::Room, ConversionStatus::Overflow, 6},
        ErrorCase{"end date not a date", &KeyFields::end_date, "tomorrow", Field::EndDate,
                  ConversionStatus::TypeMismatch, 13},
        ErrorCase{"start date bare time", &KeyFields::start_date, "12:00", Field::StartDate,
                  ConversionStatus::TypeMismatch, 8},
        ErrorCase{"end time 24:00", &KeyFields::end_time, "24:00", Field::EndTime,
                  ConversionStatus::TypeMismatch, 20},
        ErrorCase{"floor count abc", &KeyFields::floor_count, "abc", Field::FloorCount,
                  ConversionStatus::TypeMismatch, 22},
        ErrorCase{"floor count empty", &KeyFields::floor_count, "", Field::FloorCount,
                  ConversionStatus::TypeMismatch, 22},
        ErrorCase{"floor count 256", &KeyFields::floor_count, "256", Field::FloorCount,
                  ConversionStatus::Overflow, 22}),
    [](const auto& info) {
        std::string name = info.param.name;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// hex_fill gives upper-case hex padded with zeros to the width but never shortened. -1 shows as
// its 32-bit pattern, eight F's.
TEST(HexFill, PadsToTheWidthAndNeverCuts) {
    EXPECT_EQ(tovix::hex_fill(0x1A, 2), "1A");
    EXPECT_EQ(tovix::hex_fill(5, 2), "05");
    EXPECT_EQ(tovix::hex_fill(0, 2), "00");
    EXPECT_EQ(tovix::hex_fill(0x123, 2), "123");
    EXPECT_EQ(tovix::hex_fill(-1, 2), "FFFFFFFF");
}

} // namespace
