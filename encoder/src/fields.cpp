// Conversions between the encoder's field texts and the key record bytes.
#include "tovix/fields.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>

#include "frontdesk_model.h"

namespace tovix {

namespace {

// Only space, tab and newline count as blanks here, so a carriage return or any other control
// character stays in the text and ends a number.
bool is_ignored_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Gives 0 to 15 for a hex digit in either case, or -1. read_radix also rejects values at or above
// its radix, so in octal text an 8, a 9 or a letter ends the digits.
int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Strips blanks from both ends only; blanks inside the text are kept.
std::string_view trim(std::string_view text, bool (*blank)(char)) {
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Used for the hotel code, which is trimmed of spaces alone, so tabs and newlines reach asc_hex.
bool is_space(char c) {
    return c == ' ';
}

// Reads "&H..." or "&O..." digits at the start of text (the "&" already checked).
// used: how many characters made up the number, including the prefix and a trailing
// "&" type suffix. Hex and octal texts are bit patterns: up to 16 bits they read as a
// 16-bit signed value, up to 32 bits as a 32-bit signed one, longer is an overflow.
NumberResult read_radix(std::string_view text, std::size_t* used) {
    // starts_radix has already checked that text[1] is H, h, O or o, so any letter other than H or
    // h means octal.
    const bool hex = text[1] == 'H' || text[1] == 'h';
    const unsigned radix = hex ? 16 : 8;
    std::size_t i = 2;
    std::uint64_t bits = 0;
    bool overflow = false;
    for (; i < text.size(); ++i) {
        const int d = hex_digit_value(text[i]);
        if (d < 0 || static_cast<unsigned>(d) >= radix) break;
        bits = bits * radix + static_cast<unsigned>(d);
        // Once the digits pass 32 bits, the value is pinned at 2^32 and the overflow is
        // remembered, so later digits cannot wrap the 64-bit accumulator. For example,
        // "&H1FFFFFFFF" reports Overflow.
        if (bits > 0xFFFFFFFFu) overflow = true, bits = 0xFFFFFFFFu + std::uint64_t{1};
    }
    if (i == 2) { // a prefix without digits is no number
        *used = 0;
        return {};
    }
    bool long_suffix = false;
    // A trailing "&" forces the 32-bit reading. "&HFFFF" gives -1 as a 16-bit pattern, "&HFFFF&"
    // gives 65535, and "&H10000" gives 65536 because it needs more than 16 bits.
    if (i < text.size() && text[i] == '&') long_suffix = true, ++i;
    *used = i;
    if (overflow) return {ConversionStatus::Overflow, 0};
    if (bits <= 0xFFFF && !long_suffix)
        return {ConversionStatus::Ok,
                static_cast<double>(static_cast<std::int16_t>(static_cast<std::uint16_t>(bits)))};
    return {ConversionStatus::Ok,
            static_cast<double>(static_cast<std::int32_t>(static_cast<std::uint32_t>(bits)))};
}

// Reads the longest decimal number at the start of text: [+-] digits [. digits]
// [(E|D) [+-] digits]. used is 0 when no digit of a mantissa is there.
NumberResult read_decimal(std::string_view text, std::size_t* used) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // The sign is kept apart and "D" is rewritten as "e" because from_chars accepts neither a
    // leading "+" nor a "D" exponent.
    std::string digits; // the number without its sign, in from_chars' syntax
    std::size_t mantissa_digits = 0;
    while (i < text.size() && is_digit(text[i]))
        digits += text[i++], ++mantissa_digits;
    if (i < text.size() && text[i] == '.') {
        digits += text[i++];
        while (i < text.size() && is_digit(text[i]))
            digits += text[i++], ++mantissa_digits;
    }
    // A text such as "+", "." or "abc" has no mantissa digit, so nothing is consumed and the
    // default result is returned.
    if (mantissa_digits == 0) {
        *used = 0;
        return {};
    }
    bool negative_exponent = false;
    if (i < text.size() && (text[i] == 'E' || text[i] == 'e' || text[i] == 'D' || text[i] == 'd')) {
        std::size_t j = i + 1;
        std::string exponent = "e";
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) {
            negative_exponent = text[j] == '-';
            exponent += text[j++];
        }
        const std::size_t first = j;
        while (j < text.size() && is_digit(text[j]))
            exponent += text[j++];
        // In "1E" or "1E+", the exponent letter is left unread, and the number is 1 with used at
        // 1.
        if (j > first) { // an exponent without digits is not part of the number
            digits += exponent;
            i = j;
        }
    }
    *used = i;
    double value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    (void)end;
    // An out-of-range result with a minus exponent is read as 0, for example "1E-999". Without a
    // minus exponent, it is an Overflow, for example "1E999".
    if (ec == std::errc::result_out_of_range) {
        if (!negative_exponent) return {ConversionStatus::Overflow, 0};
        value = 0; // too small to tell from zero
    } else if (ec != std::errc{}) {
        return {ConversionStatus::TypeMismatch, 0};
    }
    return {ConversionStatus::Ok, negative ? -value : value};
}

bool starts_radix(std::string_view text) {
    return text.size() >= 2 && text[0] == '&' &&
           (text[1] == 'H' || text[1] == 'h' || text[1] == 'O' || text[1] == 'o');
}

// Reads an unsigned run of 1..max_digits decimal digits at text[*pos].
std::optional<int> read_digits(std::string_view text, std::size_t* pos, std::size_t min_digits,
                               std::size_t max_digits) {
    // Takes at most max_digits digits. It fails when fewer than min_digits are read or when a
    // further digit follows, so "12345" with a maximum of 4 is rejected instead of being split.
    // pos moves only on success.
    std::size_t i = *pos;
    int value = 0;
    while (i < text.size() && is_digit(text[i]) && i - *pos < max_digits)
        value = value * 10 + (text[i++] - '0');
    if (i - *pos < min_digits || (i < text.size() && is_digit(text[i]))) return std::nullopt;
    *pos = i;
    return value;
}

// Parses "Y-M-D" at text[*pos]; the year has two or four digits.
bool parse_date(std::string_view text, std::size_t* pos, DateTime* out) {
    std::size_t i = *pos;
    const std::size_t year_start = i;
    // read_digits lets a three-digit year through, so the check below narrows the year to two or
    // four digits.
    const auto year = read_digits(text, &i, 2, 4);
    const std::size_t year_digits = i - year_start;
    if (!year || (year_digits != 2 && year_digits != 4)) return false;
    // The first separator, "-", "/" or ".", must be repeated between month and day, so "06-07/18"
    // fails.
    if (i >= text.size() || (text[i] != '-' && text[i] != '/' && text[i] != '.')) return false;
    const char separator = text[i++];
    const auto month = read_digits(text, &i, 1, 2);
    if (!month || i >= text.size() || text[i++] != separator) return false;
    const auto day = read_digits(text, &i, 1, 2);
    if (!day) return false;
    // A two-digit year belongs to the 2000s. "06-07-18" becomes 2006-07-18.
    const int full_year = year_digits == 2 ? 2000 + *year : *year;
    if (full_year < 1 || !frontdesk::is_valid_date(full_year, *month, *day)) return false;
    out->year = full_year;
    out->month = *month;
    out->day = *day;
    out->has_date = true;
    *pos = i;
    return true;
}

// Parses "H:N" or "H:N:S" at text[*pos].
bool parse_time(std::string_view text, std::size_t* pos, DateTime* out) {
    std::size_t i = *pos;
    // Seconds are optional and default to 0. Each part takes one or two digits, and the ranges are
    // checked only after every part has been read.
    const auto hour = read_digits(text, &i, 1, 2);
    if (!hour || i >= text.size() || text[i++] != ':') return false;
    const auto minute = read_digits(text, &i, 1, 2);
    if (!minute) return false;
    int second = 0;
    if (i < text.size() && text[i] == ':') {
        ++i;
        const auto s = read_digits(text, &i, 1, 2);
        if (!s) return false;
        second = *s;
    }
    if (*hour > 23 || *minute > 59 || second > 59) return false;
    out->hour = *hour;
    out->minute = *minute;
    out->second = second;
    *pos = i;
    return true;
}

// Writes only the last two decimal digits, so 2006 gives "06". value is expected to be
// non-negative.
std::string two_digits(int value) {
    const char text[] = {static_cast<char>('0' + value / 10 % 10),
                         static_cast<char>('0' + value % 10), '\0'};
    return text;
}

// Gives asc_hex a text at least 2*count characters long (NULs after the field's text),
// so it never reads past the buffer whatever the field holds.
void asc_hex_into(const HexFunctions& hex, std::string_view text, std::uint8_t* dest,
                  std::int32_t count) {
    // A text longer than 2*count is passed whole; only shorter texts are padded.
    std::string buffer(text);
    if (buffer.size() < static_cast<std::size_t>(2 * count))
        buffer.resize(static_cast<std::size_t>(2 * count), '\0');
    hex.asc_hex(buffer.c_str(), dest, count);
}

std::uint8_t byte_or_throw(const ByteResult& result, Field field) {
    if (result.status != ConversionStatus::Ok) throw FieldError(field, result.status);
    return result.value;
}

// need_date is set for the validity fields, which need a date. The time-window fields accept a
// bare time, or a date followed by a time.
DateTime date_time_or_throw(std::string_view text, Field field, bool need_date) {
    const auto value = parse_date_time(text);
    if (!value || (need_date && !value->has_date))
        throw FieldError(field, ConversionStatus::TypeMismatch);
    return *value;
}

std::string decimal(std::uint8_t value) {
    return std::to_string(static_cast<unsigned>(value));
}

// Five consecutive record bytes are shown as "YY-MM-DD HH:NN", each byte as two hex digits. A byte
// holding 0x18 reads "18", and 0x0A reads "0A".
std::string date_text(const KeyRecord& r, std::size_t first) {
    return hex_fill(r[first], 2) + "-" + hex_fill(r[first + 1], 2) + "-" +
           hex_fill(r[first + 2], 2) + " " + hex_fill(r[first + 3], 2) + ":" +
           hex_fill(r[first + 4], 2);
}

std::string time_text(const KeyRecord& r, std::size_t first) {
    return hex_fill(r[first], 2) + ":" + hex_fill(r[first + 1], 2);
}

} // namespace

// These texts match the defaults the encoder form puts in its boxes.
KeyFields initial_fields() {
    return KeyFields{
        .card_type = "01",
        .hotel = "333033",
        .area = "01",
        .floor = "01",
        .room = "01",
        .card_serial = "01",
        .floor_count = "00",
        .start_date = "06-07-18 12:00",
        .end_date = "06-07-19 12:00",
        .start_time = "00:00",
        .end_time = "23:59",
    };
}

const char* field_name(Field field) {
    switch (field) {
    case Field::CardType:
        return "card type";
    case Field::Hotel:
        return "hotel code";
    case Field::Area:
        return "area";
    case Field::Floor:
        return "floor";
    case Field::Room:
        return "room number";
    case Field::CardSerial:
        return "card serial number";
    case Field::FloorCount:
        return "further floors / sub-room number";
    case Field::StartDate:
        return "start of validity";
    case Field::EndDate:
        return "end of validity";
    case Field::StartTime:
        return "start of time window";
    case Field::EndTime:
        return "end of time window";
    }
    return "unknown field";
}

const char* status_text(ConversionStatus status) {
    switch (status) {
    case ConversionStatus::Ok:
        return "OK";
    case ConversionStatus::Overflow:
        return "Overflow";
    case ConversionStatus::TypeMismatch:
        return "Type mismatch";
    }
    return "unknown error";
}

// Every blank is removed first, even inside the number, so "1 2" reads 12. Then only the longest
// leading number is read and anything after it is ignored, so "12abc" reads 12.
NumberResult val(std::string_view text) {
    std::string packed;
    for (char c : text)
        if (!is_ignored_blank(c)) packed += c;
    std::size_t used = 0;
    if (starts_radix(packed)) return read_radix(packed, &used);
    return read_decimal(packed, &used);
}

// Blanks are trimmed at the ends only, and the number must use up the whole remaining text.
// "12abc", "1 2" and "" all give TypeMismatch.
NumberResult strict_number(std::string_view text) {
    const std::string_view t = trim(text, is_ignored_blank);
    std::size_t used = 0;
    NumberResult result = starts_radix(t) ? read_radix(t, &used) : read_decimal(t, &used);
    if (used == 0 || used != t.size()) return {ConversionStatus::TypeMismatch, 0};
    return result;
}

// Rounds half to even: 2.5 gives 2, 3.5 gives 4, 0.5 gives 0. A value is accepted if it rounds
// into 0..255, so -0.4 floors to -1 with fraction 0.6, rounds to 0 and is Ok, while 255.5 rounds
// to 256 and is an Overflow.
ByteResult round_to_byte(double value) {
    if (!std::isfinite(value)) return {ConversionStatus::Overflow, 0};
    double rounded = std::floor(value);
    const double fraction = value - rounded;
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(rounded, 2.0) != 0)) rounded += 1;
    if (rounded < 0 || rounded > 255) return {ConversionStatus::Overflow, 0};
    return {ConversionStatus::Ok, static_cast<std::uint8_t>(rounded)};
}

// Used for the card type, area, floor, room and card serial fields, which accept the lenient val
// reading.
ByteResult lenient_byte(std::string_view text) {
    const NumberResult n = val(text);
    if (n.status != ConversionStatus::Ok) return {n.status, 0};
    return round_to_byte(n.value);
}

// Used only for the floor count, which must be a number and nothing else.
ByteResult strict_byte(std::string_view text) {
    const NumberResult n = strict_number(text);
    if (n.status != ConversionStatus::Ok) return {n.status, 0};
    return round_to_byte(n.value);
}

// Accepts a date alone, a date then blanks then a time, or a time alone. "06-07-18 12:00" reads
// both parts. For "12:00", the date parse fails at ":", so the value is cleared (has_date false)
// and the time is read from the start.
std::optional<DateTime> parse_date_time(std::string_view text) {
    const std::string_view t = trim(text, is_ignored_blank);
    DateTime value;
    std::size_t pos = 0;
    if (parse_date(t, &pos, &value)) {
        if (pos == t.size()) return value;
        const std::size_t before_blanks = pos;
        while (pos < t.size() && (t[pos] == ' ' || t[pos] == '\t'))
            ++pos;
        // A date followed directly by something other than a space or tab, such as "06-07-18x", is
        // rejected.
        if (pos == before_blanks) return std::nullopt;
    } else {
        value = DateTime{};
        pos = 0;
    }
    if (!parse_time(t, &pos, &value) || pos != t.size()) return std::nullopt;
    return value;
}

// Gives ten digits with the year reduced to its last two digits: 2006-07-18 12:00 becomes
// "0607181200".
std::string format_yymmddhhnn(const DateTime& value) {
    return two_digits(value.year % 100) + two_digits(value.month) + two_digits(value.day) +
           two_digits(value.hour) + two_digits(value.minute);
}

std::string format_hhnn(const DateTime& value) {
    return two_digits(value.hour) + two_digits(value.minute);
}

// Writes the uppercase hex of value's 32-bit pattern, padded with zeros up to width and never cut.
// With width 2, 10 gives "0A" and -1 gives "FFFFFFFF".
std::string hex_fill(std::int32_t value, int width) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    auto bits = static_cast<std::uint32_t>(value);
    std::string text;
    do {
        text.insert(text.begin(), kDigits[bits & 0xF]);
        bits >>= 4;
    } while (bits != 0);
    if (static_cast<int>(text.size()) < width)
        text.insert(0, static_cast<std::size_t>(width) - text.size(), '0');
    return text;
}

// The message reads, for example, "Overflow in room number".
FieldError::FieldError(Field field, ConversionStatus kind)
    : std::runtime_error(std::string(status_text(kind)) + " in " + field_name(field)),
      field_(field), kind_(kind) {}

// Fields are converted in a fixed order. When one fails, the bytes of the fields already converted
// are written into r and the FieldError is rethrown; the failing field's bytes and all later bytes
// of r are left as they were.
void fields_to_record(const KeyFields& f, KeyRecord& r, const HexFunctions& hex) {
    if (hex.asc_hex == nullptr) throw std::invalid_argument("fields_to_record: no asc_hex");
    // The texts become a typed key, field by field in the form's order; the bytes
    // are the front-desk model's record of that key. The hotel code keeps the
    // form's own rule (its text through asc_hex) and stands in the key as a
    // valid placeholder; a year is stored by its last two digits, as the record
    // holds it.
    frontdesk::Key key;
    // The placeholder keeps the key valid; the real hotel bytes come from the hotel buffer when
    // store() runs.
    key.hotel = "000000";
    std::uint8_t hotel[3] = {};
    // Only the last two digits of the year reach the key, so 1999 is stored as 2099 and shows as
    // "99".
    auto date_time = [](const DateTime& v) {
        return frontdesk::DateTime{2000 + v.year % 100, v.month, v.day, v.hour, v.minute};
    };
    auto time_of_day = [](const DateTime& v) { return frontdesk::TimeOfDay{v.hour, v.minute}; };
    // Record bytes of each field, in the order the fields are converted.
    static constexpr std::size_t kFieldBytes[][2] = {
        {0, 1}, {1, 3}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {9, 5}, {14, 5}, {19, 2}, {21, 2}, {8, 1}};
    // converted counts the fields done so far and indexes kFieldBytes. That table follows
    // conversion order: card type byte 0, hotel 1..3, area 4, floor 5, room 6, serial 7, validity
    // 9..13 and 14..18, time window 19..20 and 21..22, and floor count 8, which comes last.
    std::size_t converted = 0;
    // Builds a complete record from the key but copies only the byte ranges of converted fields.
    // The hotel range is taken from the asc_hex buffer instead of the key.
    auto store = [&] {
        const frontdesk::Record bytes = frontdesk::to_record(key);
        for (std::size_t i = 0; i < converted; ++i) {
            const auto [first, count] = std::pair{kFieldBytes[i][0], kFieldBytes[i][1]};
            for (std::size_t b = first; b < first + count; ++b)
                r[b] = first == 1 ? hotel[b - 1] : bytes[b];
        }
    };
    try {
        key.card_type = byte_or_throw(lenient_byte(f.card_type), Field::CardType);
        ++converted;
        // A BindError from asc_hex is not caught here, so in that case r is left untouched.
        asc_hex_into(hex, trim(f.hotel, is_space), hotel, 3);
        ++converted;
        // Each tuple pairs a Key member pointer with its text and Field, so one loop handles four
        // single-byte fields in form order.
        for (auto [member, text, field] :
             {std::tuple{&frontdesk::Key::area, &f.area, Field::Area},
              std::tuple{&frontdesk::Key::floor, &f.floor, Field::Floor},
              std::tuple{&frontdesk::Key::room, &f.room, Field::Room},
              std::tuple{&frontdesk::Key::card_serial, &f.card_serial, Field::CardSerial}}) {
            key.*member = byte_or_throw(lenient_byte(*text), field);
            ++converted;
        }
        key.valid_from = date_time(date_time_or_throw(f.start_date, Field::StartDate, true));
        ++converted;
        key.valid_to = date_time(date_time_or_throw(f.end_date, Field::EndDate, true));
        ++converted;
        key.time_from = time_of_day(date_time_or_throw(f.start_time, Field::StartTime, false));
        ++converted;
        key.time_to = time_of_day(date_time_or_throw(f.end_time, Field::EndTime, false));
        ++converted;
        // The floor count is converted last, even though its byte 8 lies between the serial and
        // the validity bytes.
        key.floor_count = byte_or_throw(strict_byte(f.floor_count), Field::FloorCount);
        ++converted;
    } catch (const FieldError&) {
        // Bytes of the fields that did convert are written before the error goes on to the caller.
        store();
        throw;
    }
    store();
}

// Reverses fields_to_record: single bytes are shown in decimal, the hotel through hex_asc, and the
// date and time bytes as hex pairs.
KeyFields record_to_fields(const KeyRecord& r, const HexFunctions& hex) {
    if (hex.hex_asc == nullptr) throw std::invalid_argument("record_to_fields: no hex_asc");
    KeyFields f;
    f.card_type = decimal(r[0]);
    // hex_asc writes six characters into eight blanks; a ninth byte keeps the text
    // terminated even if it adds a NUL of its own.
    char hotel[9] = "        ";
    hex.hex_asc(&r[1], hotel, 3);
    hotel[8] = '\0';
    // strlen stops at the first NUL. The text is six characters long if hex_asc ends its output
    // with a NUL, otherwise eight, the last two being blanks.
    f.hotel = std::string(hotel, std::strlen(hotel));
    f.area = decimal(r[4]);
    f.floor = decimal(r[5]);
    f.room = decimal(r[6]);
    f.card_serial = decimal(r[7]);
    f.start_date = date_text(r, 9);
    f.end_date = date_text(r, 14);
    f.start_time = time_text(r, 19);
    f.end_time = time_text(r, 21);
    f.floor_count = decimal(r[8]);
    return f;
}

} // namespace tovix
