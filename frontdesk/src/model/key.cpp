// The typed key, its checks and its 24 record bytes.
#include <algorithm>

#include "frontdesk_model.h"

namespace frontdesk {
namespace {

// For example, (300, 0, 255) gives "300 is outside 0 to 255".
std::string range_reason(int value, int low, int high) {
    return std::to_string(value) + " is outside " + std::to_string(low) + " to " +
           std::to_string(high);
}

// This reports only the first failing member, in the order year, month, day, hour, minute. The
// year is held to 2000–2099 because to_record keeps year % 100 and from_record adds 2000.
std::optional<std::string> date_time_problem(const DateTime& v) {
    if (v.year < 2000 || v.year > 2099) return "year " + range_reason(v.year, 2000, 2099);
    if (v.month < 1 || v.month > 12) return "month " + range_reason(v.month, 1, 12);
    // The month is already known to be valid here, so days_in_month gives its real length. For
    // example, 2023-02-29 gives "day 29 is outside 1 to 28".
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

// Both letter cases are accepted; any other character gives -1.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// This packs two decimal digits into nibbles: 59 becomes 0x59. It is fed only values from 0 to 99.
std::uint8_t bcd(int value) {
    return static_cast<std::uint8_t>((value / 10) << 4 | (value % 10));
}

// The value of a packed BCD byte, or -1 when a nibble is not a decimal digit.
int from_bcd(std::uint8_t byte) {
    const int high = byte >> 4, low = byte & 0x0F;
    // A nibble from A to F, as in 0x3A, is not a decimal digit.
    if (high > 9 || low > 9) return -1;
    return high * 10 + low;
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

// what() gives "field: reason", for example "room: 300 is outside 0 to 255". field() and the bare
// reason are kept apart.
KeyError::KeyError(KeyField field, const std::string& reason)
    : std::invalid_argument(std::string(key_field_name(field)) + ": " + reason), field_(field),
      reason_(reason) {}

// This collects every problem rather than stopping at the first. Errors come in record order:
// card_type, hotel, area … time_to.
std::vector<KeyError> check(const Key& key) {
    std::vector<KeyError> errors;
    auto byte = [&errors](KeyField field, int value) {
        if (value < 0 || value > 255) errors.emplace_back(field, range_reason(value, 0, 255));
    };
    byte(KeyField::card_type, key.card_type);
    // The hex check runs only when the length is right, so the hotel gets at most one error.
    if (key.hotel.size() != 6)
        errors.emplace_back(KeyField::hotel, "must be six hexadecimal digits, not " +
                                                 std::to_string(key.hotel.size()) + " characters");
    else if (std::any_of(key.hotel.begin(), key.hotel.end(),
                         [](char c) { return hex_digit(c) < 0; }))
        errors.emplace_back(KeyField::hotel, "must be six hexadecimal digits (0-9, A-F)");
    byte(KeyField::area, key.area);
    byte(KeyField::floor, key.floor);
    byte(KeyField::room, key.room);
    byte(KeyField::card_serial, key.card_serial);
    byte(KeyField::floor_count, key.floor_count);
    if (auto p = date_time_problem(key.valid_from)) errors.emplace_back(KeyField::valid_from, *p);
    if (auto p = date_time_problem(key.valid_to)) errors.emplace_back(KeyField::valid_to, *p);
    if (auto p = time_problem(key.time_from)) errors.emplace_back(KeyField::time_from, *p);
    if (auto p = time_problem(key.time_to)) errors.emplace_back(KeyField::time_to, *p);
    return errors;
}

// This is the first error in record order, or none when the key passes check.
std::optional<KeyError> validate(const Key& key) {
    std::vector<KeyError> errors = check(key);
    if (errors.empty()) return std::nullopt;
    return errors.front();
}

// This runs check(key), then adds the valid_to ordering and expiry tests against the clock's
// current minute.
std::vector<KeyError> check(const Key& key, const Clock& clock) {
    std::vector<KeyError> errors = check(key);
    const auto has = [&errors](KeyField field) {
        return std::any_of(errors.begin(), errors.end(),
                           [field](const KeyError& e) { return e.field() == field; });
    };
    // Comparing dates needs both to be valid, so any error on either date skips the comparisons.
    if (has(KeyField::valid_from) || has(KeyField::valid_to)) return errors;
    // valid_to comes after time_from and time_to in record order.
    auto at = std::find_if(errors.begin(), errors.end(), [](const KeyError& e) {
        return e.field() == KeyField::time_from || e.field() == KeyField::time_to;
    });
    const DateTime now = current_minute(clock);
    // A valid_to equal to valid_from or to the current minute passes. At most one of the two
    // errors is added.
    if (key.valid_to < key.valid_from)
        errors.emplace(at, KeyField::valid_to,
                       to_iso(key.valid_to) + " lies before valid_from " + to_iso(key.valid_from));
    else if (key.valid_to < now)
        errors.emplace(at, KeyField::valid_to,
                       to_iso(key.valid_to) + " has passed (it is now " + to_iso(now) + ")");
    return errors;
}

std::optional<KeyError> validate(const Key& key, const Clock& clock) {
    std::vector<KeyError> errors = check(key, clock);
    if (errors.empty()) return std::nullopt;
    return errors.front();
}

Record to_record(const Key& key) {
    // The first KeyError is thrown, so only validated keys are encoded. This also means hex_digit
    // never returns -1 below.
    if (auto error = validate(key)) throw *error;
    // Record{} starts all zero, and byte 23 is never written here. Layout: 0 card type, 1–3 hotel,
    // 4–8 area to floor_count, 9–13 and 14–18 the dates, 19–22 the daily times.
    Record r{};
    r[0] = static_cast<std::uint8_t>(key.card_type);
    // Each pair of hotel digits becomes one byte: "A1B2C3" gives 0xA1 0xB2 0xC3.
    for (std::size_t i = 0; i < 3; ++i)
        r[1 + i] = static_cast<std::uint8_t>(hex_digit(key.hotel[2 * i]) << 4 |
                                             hex_digit(key.hotel[2 * i + 1]));
    r[4] = static_cast<std::uint8_t>(key.area);
    r[5] = static_cast<std::uint8_t>(key.floor);
    r[6] = static_cast<std::uint8_t>(key.room);
    r[7] = static_cast<std::uint8_t>(key.card_serial);
    r[8] = static_cast<std::uint8_t>(key.floor_count);
    auto put_date = [&r](std::size_t at, const DateTime& v) {
        // Only the year within the century is stored: 2024 becomes 0x24.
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

// Bytes 0 to 8 fit their fields as they are. The hotel comes back in capitals, so a key written
// with "a1b2c3" reads as "A1B2C3". Byte 23 is ignored.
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
        // A nibble above 9 in any of the five bytes throws before the range check. The first bad
        // field in record order is the one thrown.
        if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0)
            throw KeyError(field, "bytes " + to_hex(r.data() + at, 5) + " are not a BCD date");
        DateTime v{2000 + year, month, day, hour, minute};
        // Valid BCD can still be out of range, for example month 0x13 or 2023-02-30; that throws
        // the same text check would give.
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

// This writes capital hex, two characters per byte; a count of 0 gives an empty string.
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
