// Fuzzes the key-field conversions: a garbled field must be refused or give
// exactly the bytes its text means, and a key record read back and written
// again must give the same key.
//
// The hexadecimal steps use the contact-card library's own conversions
// (contactreader/src/hex.cpp, built into this target): asc_hex fills exactly
// count bytes, taking a non-digit as 0 and stopping at the terminator;
// hex_asc writes 2 x count upper-case digits.
//
// The first byte picks the mode ('0' to '4'; other bytes by their value
// relative to '0', modulo 5):
// '0' one text through val, strict_number, lenient_byte, strict_byte and
//     parse_date_time;
// '1' the eleven field texts separated by '|' (missing ones empty), written to
//     a key record and read back;
// '2' 24 key record bytes (missing ones 0) read as fields and written again;
// '3' hex_fill: four value bytes, then the width (relative to '0', signed);
// '4' round_to_byte: eight bytes of a double.
#include <array>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "hex.h"
#include "tovix/fields.h"

namespace {

using tovix::ConversionStatus;
using tovix::Field;
using tovix::KeyFields;
using tovix::KeyRecord;

std::int32_t KIT_CALL asc_hex(const char* text, unsigned char* dest, std::int32_t count) {
    mwic::text_to_bytes(text, dest, count);
    return 0;
}

std::int32_t KIT_CALL hex_asc(const unsigned char* src, char* text, std::int32_t count) {
    mwic::bytes_to_text(src, text, count);
    return 0;
}

constexpr tovix::HexFunctions kHex{asc_hex, hex_asc};

constexpr std::uint8_t kCanary = 0xA5;

std::uint8_t bcd(int value) {
    return static_cast<std::uint8_t>((value / 10 % 10) << 4 | value % 10);
}

std::string two_digits(int value) {
    return {static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
}

bool is_leap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Value of a packed BCD byte, or -1 when a nibble is not a decimal digit.
int from_bcd(std::uint8_t byte) {
    if ((byte >> 4) > 9 || (byte & 0x0F) > 9) return -1;
    return (byte >> 4) * 10 + (byte & 0x0F);
}

// Whether the five BCD bytes at first name a real date and time (YY MM DD HH NN).
bool valid_date_bytes(const KeyRecord& r, std::size_t first) {
    const int year = from_bcd(r[first]), month = from_bcd(r[first + 1]),
              day = from_bcd(r[first + 2]), hour = from_bcd(r[first + 3]),
              minute = from_bcd(r[first + 4]);
    if (year < 0 || month < 1 || month > 12 || day < 1) return false;
    return day <= days_in_month(2000 + year, month) && hour >= 0 && hour <= 23 && minute >= 0 &&
           minute <= 59;
}

bool valid_time_bytes(const KeyRecord& r, std::size_t first) {
    const int hour = from_bcd(r[first]), minute = from_bcd(r[first + 1]);
    return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59;
}

bool is_decimal_byte_text(const std::string& text) {
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return std::stoi(text) <= 255;
}

bool is_upper_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// "HH-HH-HH HH:HH" or "HH:HH" with upper-case hex pairs.
bool has_shape(const std::string& text, std::string_view shape) {
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'H' ? !is_upper_hex(text[i]) : text[i] != shape[i]) return false;
    return true;
}

void check_text(std::string_view text) {
    const tovix::NumberResult lenient = tovix::val(text);
    // val reads a leading number or gives 0; it never calls a text a mismatch.
    FUZZ_CHECK(lenient.status != ConversionStatus::TypeMismatch);
    if (lenient.status == ConversionStatus::Ok) {
        FUZZ_CHECK(std::isfinite(lenient.value));
    } else {
        FUZZ_CHECK(lenient.value == 0);
    }

    // A text that reads whole as a number reads the same leniently.
    const tovix::NumberResult strict = tovix::strict_number(text);
    if (strict.status != ConversionStatus::TypeMismatch) {
        FUZZ_CHECK(strict.status == lenient.status);
        FUZZ_CHECK(strict.value == lenient.value);
    }

    const tovix::ByteResult lenient_byte = tovix::lenient_byte(text);
    if (lenient_byte.status == ConversionStatus::Ok) {
        FUZZ_CHECK(lenient.status == ConversionStatus::Ok);
        FUZZ_CHECK(std::fabs(lenient.value - lenient_byte.value) <= 0.5);
    }
    const tovix::ByteResult strict_byte = tovix::strict_byte(text);
    if (strict_byte.status == ConversionStatus::Ok) {
        FUZZ_CHECK(lenient_byte.status == ConversionStatus::Ok);
        FUZZ_CHECK(strict_byte.value == lenient_byte.value);
    } else if (strict.status == ConversionStatus::TypeMismatch) {
        FUZZ_CHECK(strict_byte.status == ConversionStatus::TypeMismatch);
    }

    const auto date = tovix::parse_date_time(text);
    if (!date) return;
    FUZZ_CHECK(date->hour >= 0 && date->hour <= 23);
    FUZZ_CHECK(date->minute >= 0 && date->minute <= 59);
    FUZZ_CHECK(date->second >= 0 && date->second <= 59);
    const std::string hhnn = tovix::format_hhnn(*date);
    FUZZ_CHECK(hhnn == two_digits(date->hour) + two_digits(date->minute));
    if (!date->has_date) return;
    FUZZ_CHECK(date->year >= 1 && date->year <= 9999);
    FUZZ_CHECK(date->month >= 1 && date->month <= 12);
    FUZZ_CHECK(date->day >= 1 && date->day <= days_in_month(date->year, date->month));
    const std::string digits = tovix::format_yymmddhhnn(*date);
    FUZZ_CHECK(digits.size() == 10);
    for (char c : digits)
        FUZZ_CHECK(c >= '0' && c <= '9');
    // The stored layout reads back as the same date (the year's last two digits).
    const std::string shown = digits.substr(0, 2) + "-" + digits.substr(2, 2) + "-" +
                              digits.substr(4, 2) + " " + digits.substr(6, 2) + ":" +
                              digits.substr(8, 2);
    const auto again = tovix::parse_date_time(shown);
    FUZZ_CHECK(again.has_value() && again->has_date);
    FUZZ_CHECK(again->year == 2000 + date->year % 100);
    FUZZ_CHECK(again->month == date->month && again->day == date->day);
    FUZZ_CHECK(again->hour == date->hour && again->minute == date->minute);
}

// The record bytes each field fills, in the order fields_to_record converts them.
struct FieldBytes {
    Field field;
    std::size_t first;
    std::size_t count;
};
constexpr std::array<FieldBytes, 11> kWriteOrder{{
    {Field::CardType, 0, 1},
    {Field::Hotel, 1, 3},
    {Field::Area, 4, 1},
    {Field::Floor, 5, 1},
    {Field::Room, 6, 1},
    {Field::CardSerial, 7, 1},
    {Field::StartDate, 9, 5},
    {Field::EndDate, 14, 5},
    {Field::StartTime, 19, 2},
    {Field::EndTime, 21, 2},
    {Field::FloorCount, 8, 1},
}};

bool same_fields(const KeyFields& a, const KeyFields& b) {
    return a.card_type == b.card_type && a.hotel == b.hotel && a.area == b.area &&
           a.floor == b.floor && a.room == b.room && a.card_serial == b.card_serial &&
           a.floor_count == b.floor_count && a.start_date == b.start_date &&
           a.end_date == b.end_date && a.start_time == b.start_time && a.end_time == b.end_time;
}

// What record_to_fields gives for any record: decimal numbers, six hex digits
// and two blanks for the hotel code, hex pairs in the date and time layouts.
void check_shown(const KeyFields& f, const KeyRecord& r) {
    for (const std::string* number :
         {&f.card_type, &f.area, &f.floor, &f.room, &f.card_serial, &f.floor_count})
        FUZZ_CHECK(is_decimal_byte_text(*number));
    FUZZ_CHECK(std::stoi(f.card_type) == r[0] && std::stoi(f.floor_count) == r[8]);
    FUZZ_CHECK(has_shape(f.hotel, "HHHHHH  "));
    FUZZ_CHECK(has_shape(f.start_date, "HH-HH-HH HH:HH"));
    FUZZ_CHECK(has_shape(f.end_date, "HH-HH-HH HH:HH"));
    FUZZ_CHECK(has_shape(f.start_time, "HH:HH"));
    FUZZ_CHECK(has_shape(f.end_time, "HH:HH"));
}

// Writes fields into a record pre-filled with canary bytes. Returns the field
// that failed, or nothing.
std::optional<Field> write(const KeyFields& fields, KeyRecord& record) {
    record.fill(kCanary);
    try {
        tovix::fields_to_record(fields, record, kHex);
    } catch (const tovix::FieldError& error) {
        FUZZ_CHECK(error.kind() != ConversionStatus::Ok);
        FUZZ_CHECK(record[23] == kCanary);
        // The bytes of the failing field and of those after it are untouched.
        bool reached = false;
        for (const FieldBytes& bytes : kWriteOrder) {
            reached = reached || bytes.field == error.field();
            if (!reached) continue;
            for (std::size_t i = 0; i < bytes.count; ++i)
                FUZZ_CHECK(record[bytes.first + i] == kCanary);
        }
        FUZZ_CHECK(reached);
        return error.field();
    }
    FUZZ_CHECK(record[23] == kCanary);
    return std::nullopt;
}

void check_date_bytes(std::string_view text, const KeyRecord& r, std::size_t first, bool whole) {
    const auto value = tovix::parse_date_time(text);
    FUZZ_CHECK(value.has_value());
    if (whole) {
        FUZZ_CHECK(value->has_date);
        FUZZ_CHECK(r[first] == bcd(value->year % 100));
        FUZZ_CHECK(r[first + 1] == bcd(value->month));
        FUZZ_CHECK(r[first + 2] == bcd(value->day));
        first += 3;
    }
    FUZZ_CHECK(r[first] == bcd(value->hour));
    FUZZ_CHECK(r[first + 1] == bcd(value->minute));
}

void check_fields(std::string_view text) {
    std::vector<std::string> parts(11);
    std::size_t index = 0;
    for (char c : text) {
        if (c == '|') {
            if (++index == parts.size()) break;
        } else {
            parts[index] += c;
        }
    }
    const KeyFields fields{parts[0], parts[1], parts[2], parts[3], parts[4], parts[5],
                           parts[6], parts[7], parts[8], parts[9], parts[10]};
    KeyRecord record{};
    if (write(fields, record)) return;

    // The dates and times hold exactly what their texts say.
    check_date_bytes(fields.start_date, record, 9, true);
    check_date_bytes(fields.end_date, record, 14, true);
    check_date_bytes(fields.start_time, record, 19, false);
    check_date_bytes(fields.end_time, record, 21, false);

    // Read back and written again, the key is the same, and so are its fields.
    const KeyFields shown = tovix::record_to_fields(record, kHex);
    check_shown(shown, record);
    KeyRecord again{};
    FUZZ_CHECK(!write(shown, again));
    FUZZ_CHECK(std::memcmp(again.data(), record.data(), 23) == 0);
    FUZZ_CHECK(same_fields(tovix::record_to_fields(again, kHex), shown));
}

void check_record(std::string_view bytes) {
    KeyRecord record{};
    std::memcpy(record.data(), bytes.data(), bytes.size() < record.size() ? bytes.size() : 24);
    const KeyFields shown = tovix::record_to_fields(record, kHex);
    check_shown(shown, record);

    // Written again, a record gives back its own bytes 0 to 22, or is refused
    // at a date or time that is not a real one.
    KeyRecord again{};
    const auto failed = write(shown, again);
    const bool dates_valid = valid_date_bytes(record, 9) && valid_date_bytes(record, 14) &&
                             valid_time_bytes(record, 19) && valid_time_bytes(record, 21);
    FUZZ_CHECK(dates_valid == !failed);
    if (failed) {
        FUZZ_CHECK(*failed == Field::StartDate || *failed == Field::EndDate ||
                   *failed == Field::StartTime || *failed == Field::EndTime);
        return;
    }
    FUZZ_CHECK(std::memcmp(again.data(), record.data(), 23) == 0);
}

void check_hex_fill(fuzz::Input& input) {
    const auto value = static_cast<std::int32_t>(input.word());
    const int width = input.signed_small();
    const std::string text = tovix::hex_fill(value, width);
    std::size_t digits = 1;
    for (auto bits = static_cast<std::uint32_t>(value) >> 4; bits != 0; bits >>= 4)
        ++digits;
    const std::size_t length =
        width > static_cast<int>(digits) ? static_cast<std::size_t>(width) : digits;
    FUZZ_CHECK(text.size() == length);
    std::uint64_t back = 0;
    for (char c : text) {
        FUZZ_CHECK(is_upper_hex(c));
        back = back * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'A' + 10);
        FUZZ_CHECK(back <= 0xFFFFFFFFu);
    }
    FUZZ_CHECK(back == static_cast<std::uint32_t>(value));
}

void check_round(fuzz::Input& input) {
    const std::string_view raw = input.take(8);
    double value = 0;
    std::memcpy(&value, raw.data(), raw.size());
    const tovix::ByteResult result = tovix::round_to_byte(value);
    // Nearest integer, a half to the even neighbour: the default rounding mode.
    std::fesetround(FE_TONEAREST);
    const double nearest = std::isfinite(value) ? std::nearbyint(value) : -1;
    if (nearest >= 0 && nearest <= 255) {
        FUZZ_CHECK(result.status == ConversionStatus::Ok);
        FUZZ_CHECK(result.value == nearest);
    } else {
        FUZZ_CHECK(result.status == ConversionStatus::Overflow);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    switch (input.small() % 5) {
    case 0:
        check_text(input.rest());
        break;
    case 1:
        check_fields(input.rest());
        break;
    case 2:
        check_record(input.take(24));
        break;
    case 3:
        check_hex_fill(input);
        break;
    default:
        check_round(input);
        break;
    }
    return 0;
}
