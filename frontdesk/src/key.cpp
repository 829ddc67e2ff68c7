// The typed key and its 24 record bytes.
#include <cctype>
#include <charconv>
#include <ctime>

#include "frontdesk.h"

namespace frontdesk {
namespace {

// Checks guest keys, converts them to and from the 24-byte record, and reads and writes the date
// and time texts. Private helpers do the small work: leap years and month lengths, range messages,
// hex and packed-BCD digits, a Scanner cursor, trimming and two-digit formatting. validate checks
// the byte fields in record order, then the dates and times, and returns the first KeyError.
// to_record calls validate before packing, so every cast it makes fits a byte. from_record
// reverses the layout and throws on date or time bytes that are not valid BCD. Both parsers share
// Scanner and scan_time, so a time inside a date-time follows the same rules as a time alone.
bool leap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// month must be 1 to 12 because it indexes the table directly. Both callers here check the month
// first. Example: February 2000 has 29 days, since 2000 is divisible by 400, but February 2100 has
// 28.
int days_in_month(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && leap(year)) return 29;
    return days[month - 1];
}

// Builds the shared range sentence, for example "300 is outside 0 to 255"; callers prefix a part
// name such as "day ".
std::string range_reason(int value, int low, int high) {
    return std::to_string(value) + " is outside " + std::to_string(low) + " to " +
           std::to_string(high);
}

// Reports only the first bad part, checked in the order year, month, day, hour, minute. The month
// is checked before the day so that days_in_month gets a valid index. The year is limited to 2000
// to 2099 because the record keeps only two digits.
std::optional<std::string> date_time_problem(const DateTime& v) {
    if (v.year < 2000 || v.year > 2099) return "year " + range_reason(v.year, 2000, 2099);
    if (v.month < 1 || v.month > 12) return "month " + range_reason(v.month, 1, 12);
    if (v.day < 1 || v.day > days_in_month(v.year, v.month))
        return "day " + range_reason(v.day, 1, days_in_month(v.year, v.month));
    if (v.hour < 0 || v.hour > 23) return "hour " + range_reason(v.hour, 0, 23);
    if (v.minute < 0 || v.minute > 59) return "minute " + range_reason(v.minute, 0, 59);
    return std::nullopt;
}

std::optional<std::string> time_problem(const TimeOfDay& v) {
    if (v.hour < 0 || v.hour > 23) return "hour " + range_reason(v.hour, 0, 23);
    if (v.minute < 0 || v.minute > 59) return "minute " + range_reason(v.minute, 0, 59);
    return std::nullopt;
}

// Accepts either case, so the hotel code "33a033" passes validate. It returns -1 for any other
// character.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Expects 0 to 99: 59 becomes 0x59 and 7 becomes 0x07.
std::uint8_t bcd(int value) {
    return static_cast<std::uint8_t>((value / 10) << 4 | (value % 10));
}

// The value of a packed BCD byte, or -1 when a nibble is not a decimal digit.
int from_bcd(std::uint8_t byte) {
    // For example, 0x59 gives 59 and 0x5A gives -1.
    const int high = byte >> 4, low = byte & 0x0F;
    if (high > 9 || low > 9) return -1;
    return high * 10 + low;
}

// A text cursor for the small date and time grammar.
struct Scanner {
    std::string_view text;
    // Index of the next unread character; done() holds once it equals the text's size.
    std::size_t at = 0;

    bool done() const { return at == text.size(); }
    // Returns '\0' at the end so that take() and the digit loop stop without a separate bounds
    // check.
    char peek() const { return done() ? '\0' : text[at]; }
    // One to `most` decimal digits; the count read goes to `digits`.
    std::optional<int> number(int most, int* digits = nullptr) {
        int value = 0, n = 0;
        // Reads at most `most` digits: number(4) on "20261" gives 2026 and leaves the "1" unread.
        // The character is passed to isdigit as unsigned char to keep negative chars out.
        while (n < most && !done() && std::isdigit(static_cast<unsigned char>(peek()))) {
            value = value * 10 + (text[at++] - '0');
            ++n;
        }
        // The count is written even when no digit was read (0), so callers can reject a wrong
        // width.
        if (digits != nullptr) *digits = n;
        if (n == 0) return std::nullopt;
        return value;
    }
    bool take(char c) {
        if (peek() != c) return false;
        ++at;
        return true;
    }
    void blanks() {
        while (!done() && (peek() == ' ' || peek() == '\t'))
            ++at;
    }
};

// The hour takes one or two digits ("9:05"), the minute exactly two. Optional seconds must be two
// digits from 00 to 59 and are dropped. time_problem rejects "24:00".
std::optional<TimeOfDay> scan_time(Scanner& s) {
    auto hour = s.number(2);
    if (!hour || !s.take(':')) return std::nullopt;
    int digits = 0;
    auto minute = s.number(2, &digits);
    if (!minute || digits != 2) return std::nullopt;
    if (s.take(':')) {
        auto second = s.number(2, &digits);
        if (!second || digits != 2 || *second > 59) return std::nullopt;
    }
    TimeOfDay t{*hour, *minute};
    if (time_problem(t)) return std::nullopt;
    return t;
}

// Strips only spaces and tabs, not other whitespace.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Keeps the last two decimal digits with a leading zero: 7 becomes "07" and 2026 becomes "26".
std::string two(int value) {
    char text[3] = {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10),
                    '\0'};
    return text;
}

} // namespace

const char* key_field_name(KeyField field) noexcept {
    switch (field) {
    case KeyField::card_type:
        return "card_type";
    case KeyField::hotel:
        return "hotel";
    case KeyField::area:
        return "area";
    case KeyField::floor:
        return "floor";
    case KeyField::room:
        return "room";
    case KeyField::card_serial:
        return "card_serial";
    case KeyField::floor_count:
        return "floor_count";
    case KeyField::valid_from:
        return "valid_from";
    case KeyField::valid_to:
        return "valid_to";
    case KeyField::time_from:
        return "time_from";
    case KeyField::time_to:
        return "time_to";
    }
    return "unknown field";
}

// what() gets "field: reason", while reason() keeps the bare reason for callers that print the
// field themselves.
KeyError::KeyError(KeyField field, const std::string& reason)
    : std::invalid_argument(std::string(key_field_name(field)) + ": " + reason), field_(field),
      reason_(reason) {}

std::optional<KeyError> validate(const Key& key) {
    // The hotel entry's 0 is a placeholder, so the loop walks the fields in KeyField order and
    // reports the first bad one.
    const std::pair<KeyField, int> bytes[] = {
        {KeyField::card_type, key.card_type},
        {KeyField::hotel, 0},
        {KeyField::area, key.area},
        {KeyField::floor, key.floor},
        {KeyField::room, key.room},
        {KeyField::card_serial, key.card_serial},
        {KeyField::floor_count, key.floor_count},
    };
    for (const auto& [field, value] : bytes) {
        if (field == KeyField::hotel) {
            // The length is checked before the digits: "33303" gives "must be six hexadecimal
            // digits, not 5 characters".
            if (key.hotel.size() != 6)
                return KeyError(field, "must be six hexadecimal digits, not " +
                                           std::to_string(key.hotel.size()) + " characters");
            for (char c : key.hotel)
                if (hex_digit(c) < 0)
                    return KeyError(field, "must be six hexadecimal digits (0-9, A-F)");
            continue;
        }
        if (value < 0 || value > 255) return KeyError(field, range_reason(value, 0, 255));
    }
    if (auto p = date_time_problem(key.valid_from)) return KeyError(KeyField::valid_from, *p);
    if (auto p = date_time_problem(key.valid_to)) return KeyError(KeyField::valid_to, *p);
    if (auto p = time_problem(key.time_from)) return KeyError(KeyField::time_from, *p);
    if (auto p = time_problem(key.time_to)) return KeyError(KeyField::time_to, *p);
    return std::nullopt;
}

Record to_record(const Key& key) {
    // After validation every value fits a byte and every hotel character is a hex digit, so the
    // casts and hex_digit below cannot lose data.
    if (auto error = validate(key)) throw *error;
    Record r{};
    r[0] = static_cast<std::uint8_t>(key.card_type);
    // Each pair of hex digits becomes one byte: "333033" gives 0x33 0x30 0x33.
    for (std::size_t i = 0; i < 3; ++i)
        r[1 + i] = static_cast<std::uint8_t>(hex_digit(key.hotel[2 * i]) << 4 |
                                             hex_digit(key.hotel[2 * i + 1]));
    r[4] = static_cast<std::uint8_t>(key.area);
    r[5] = static_cast<std::uint8_t>(key.floor);
    r[6] = static_cast<std::uint8_t>(key.room);
    r[7] = static_cast<std::uint8_t>(key.card_serial);
    r[8] = static_cast<std::uint8_t>(key.floor_count);
    auto put_date = [&r](std::size_t at, const DateTime& v) {
        // Only the last two digits of the year are stored (2026 becomes 0x26); from_record adds
        // 2000 back.
        r[at] = bcd(v.year % 100);
        r[at + 1] = bcd(v.month);
        r[at + 2] = bcd(v.day);
        r[at + 3] = bcd(v.hour);
        r[at + 4] = bcd(v.minute);
    };
    put_date(9, key.valid_from);
    put_date(14, key.valid_to);
    r[19] = bcd(key.time_from.hour);
    r[20] = bcd(key.time_from.minute);
    r[21] = bcd(key.time_to.hour);
    r[22] = bcd(key.time_to.minute);
    return r;
}

// Byte fields are copied as 0 to 255 and so are always in range. The hotel comes back upper case,
// and byte 23 is not read.
Key from_record(const Record& r) {
    Key key;
    key.card_type = r[0];
    key.hotel = to_hex(r.data() + 1, 3);
    key.area = r[4];
    key.floor = r[5];
    key.room = r[6];
    key.card_serial = r[7];
    key.floor_count = r[8];
    auto get_date = [&r](std::size_t at, KeyField field) {
        const int year = from_bcd(r[at]), month = from_bcd(r[at + 1]), day = from_bcd(r[at + 2]),
                  hour = from_bcd(r[at + 3]), minute = from_bcd(r[at + 4]);
        if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0)
            throw KeyError(field, "bytes " + to_hex(r.data() + at, 5) + " are not a BCD date");
        // Adding 2000 puts every BCD year 00 to 99 inside the key's range. date_time_problem then
        // catches impossible dates, such as 0x31 as the day of month 0x02.
        DateTime v{2000 + year, month, day, hour, minute};
        if (auto p = date_time_problem(v)) throw KeyError(field, *p);
        return v;
    };
    auto get_time = [&r](std::size_t at, KeyField field) {
        const int hour = from_bcd(r[at]), minute = from_bcd(r[at + 1]);
        if (hour < 0 || minute < 0)
            throw KeyError(field, "bytes " + to_hex(r.data() + at, 2) + " are not a BCD time");
        TimeOfDay v{hour, minute};
        if (auto p = time_problem(v)) throw KeyError(field, *p);
        return v;
    };
    key.valid_from = get_date(9, KeyField::valid_from);
    key.valid_to = get_date(14, KeyField::valid_to);
    key.time_from = get_time(19, KeyField::time_from);
    key.time_to = get_time(21, KeyField::time_to);
    return key;
}

std::optional<DateTime> parse_date_time(std::string_view text) {
    Scanner s{trim(text)};
    int digits = 0;
    auto year = s.number(4, &digits);
    // Accepts only two- or four-digit years; "26-12-14" becomes 2026.
    if (!year || (digits != 2 && digits != 4)) return std::nullopt;
    if (digits == 2) *year += 2000;
    // The first separator fixes the second one: "2026-12/14" is rejected.
    const char separator = s.peek();
    if (separator != '-' && separator != '/' && separator != '.') return std::nullopt;
    s.take(separator);
    auto month = s.number(2);
    if (!month || !s.take(separator)) return std::nullopt;
    auto day = s.number(2);
    if (!day) return std::nullopt;
    DateTime v{*year, *month, *day, 0, 0};
    // After the day, the text either ends (time 00:00) or continues with a 'T' or at least one
    // blank and then a full time. "2026-12-14T" fails in scan_time.
    if (!s.done()) {
        if (!s.take('T')) {
            const std::size_t before = s.at;
            s.blanks();
            if (s.at == before) return std::nullopt;
        }
        auto time = scan_time(s);
        if (!time || !s.done()) return std::nullopt;
        v.hour = time->hour;
        v.minute = time->minute;
    }
    // scan_time has already checked the time. Only the date is checked here, and the year is left
    // open. Short-circuiting keeps days_in_month's month in range.
    if (v.month < 1 || v.month > 12 || v.day < 1 || v.day > days_in_month(v.year, v.month))
        return std::nullopt;
    return v;
}

std::optional<TimeOfDay> parse_time_of_day(std::string_view text) {
    Scanner s{trim(text)};
    auto time = scan_time(s);
    if (!time || !s.done()) return std::nullopt;
    return time;
}

// The year is written by to_string without padding. The other parts always have two digits.
std::string to_iso(const DateTime& v) {
    return std::to_string(v.year) + "-" + two(v.month) + "-" + two(v.day) + "T" + two(v.hour) +
           ":" + two(v.minute);
}

std::string to_form_text(const DateTime& v) {
    return two(v.year % 100) + "-" + two(v.month) + "-" + two(v.day) + " " + two(v.hour) + ":" +
           two(v.minute);
}

std::string to_text(const TimeOfDay& v) {
    return two(v.hour) + ":" + two(v.minute);
}

// Reads the system time and converts it to local time with the platform's reentrant call. tm_year
// counts from 1900 and tm_mon from 0, and seconds are dropped.
DateTime current_minute() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min};
}

// Writes the high nibble first, so the byte 0x0A becomes "0A".
std::string to_hex(const std::uint8_t* bytes, std::size_t count) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

} // namespace frontdesk
