// The calendar: month lengths, day arithmetic, the date and time texts, and the
// local clock.
#include <cctype>
#include <ctime>

#include "frontdesk_model.h"

namespace frontdesk {
namespace {

// Days from 1970-01-01 to a Gregorian date (negative before it).
long long days_from_civil(int year, int month, int day) {
    // Jan and Feb count as months 11 and 12 of the year before, so a leap day falls at the end of
    // the shifted year. For example, 2024-02-10 uses y = 2023.
    const long long y = year - (month <= 2 ? 1 : 0);
    // This is floor division into 400-year eras, so negative years land in the era below. For
    // example, y = -1 gives (-1 - 399) / 400 = -1, not 0.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long year_of_era = y - era * 400;
    // Months are counted from March (March 0 … February 11), and (153*m+2)/5 is the number of days
    // before that month starts. March gives 0, April gives 31, January (m = 10) gives 306.
    const long long day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    // This adds one leap day per four years and removes one per century. The extra 400-year leap
    // day is in the 146097 days of each whole era.
    const long long day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // 719468 is what the sum gives for 1970-01-01, so that date maps to 0. Trace: y 1969, era 4,
    // year_of_era 369, day_of_year 306, day_of_era 135080, and 584388 + 135080 = 719468.
    return era * 146097 + day_of_era - 719468;
}

// The Gregorian date `days` after 1970-01-01, into value's date members.
void civil_from_days(long long days, DateTime& value) {
    // This inverts days_from_civil. It shifts so 0 is the first day of era 0, then splits the days
    // into era, year and March-based day.
    days += 719468;
    // This is floor division again, so days before the epoch fall into the lower era.
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long day_of_era = days - era * 146097;
    // These terms remove the leap days (four-year, century and 400-year), so each year of the era
    // divides evenly by 365 and year_of_era stays in 0..399.
    const long long year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const long long day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // This is the inverse of the (153*m+2)/5 month table: mp 0 is March and mp 11 is February.
    const long long mp = (5 * day_of_year + 2) / 153;
    value.day = static_cast<int>(day_of_year - (153 * mp + 2) / 5 + 1);
    value.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the next civil year, which undoes the shift in
    // days_from_civil. Only year, month and day are written, so value's hour and minute stay as
    // they were.
    value.year = static_cast<int>(year_of_era + era * 400 + (value.month <= 2 ? 1 : 0));
}

// A text cursor for the small date and time grammar.
struct Scanner {
    // The view does not own the text, so the text must outlive the Scanner.
    std::string_view text;
    std::size_t at = 0;

    bool done() const { return at == text.size(); }
    // Past the end this returns '\0', so a digit or blank test fails instead of indexing past the
    // text.
    char peek() const { return done() ? '\0' : text[at]; }
    // One to `most` decimal digits; the count read goes to `digits`.
    std::optional<int> number(int most, int* digits = nullptr) {
        int value = 0, n = 0;
        // The read stops after `most` digits, so "12345" with most 4 yields 1234 and leaves "5".
        // The unsigned char cast keeps isdigit defined for negative char values.
        while (n < most && !done() && std::isdigit(static_cast<unsigned char>(peek()))) {
            value = value * 10 + (text[at++] - '0');
            ++n;
        }
        if (digits != nullptr) *digits = n;
        // No digit read means no value, and the cursor has not moved.
        if (n == 0) return std::nullopt;
        return value;
    }
    // Exactly `count` decimal digits.
    std::optional<int> exactly(int count) {
        int digits = 0;
        auto value = number(count, &digits);
        // Fewer digits than `count` fails. The digits already read stay consumed, and every caller
        // gives up the parse at that point.
        if (digits != count) return std::nullopt;
        return value;
    }
    // The cursor moves only when the next character is c.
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

// "H:MM" or "HH:MM", with ":SS" allowed and dropped; `strict` wants two
// hour digits and no seconds.
std::optional<TimeOfDay> scan_time(Scanner& s, bool strict) {
    int digits = 0;
    auto hour = s.number(2, &digits);
    // The hour is not range-checked yet; is_valid below rejects 24 and above.
    if (!hour || (strict && digits != 2) || !s.take(':')) return std::nullopt;
    auto minute = s.exactly(2);
    if (!minute) return std::nullopt;
    if (!strict && s.take(':')) {
        auto second = s.exactly(2);
        // Seconds are checked for 00 to 59 and then dropped; they never reach the TimeOfDay.
        if (!second || *second > 59) return std::nullopt;
    }
    TimeOfDay t{*hour, *minute};
    if (!is_valid(t)) return std::nullopt;
    return t;
}

// This trims only spaces and tabs, not newlines.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// This gives the last two decimal digits of a non-negative value, zero-padded: 7 gives "07" and
// 2024 gives "24".
std::string two(int value) {
    char text[3] = {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10),
                    '\0'};
    return text;
}

} // namespace

// Centuries are leap years only every 400 years: 2000 is a leap year, 2100 is not.
bool is_leap_year(int year) noexcept {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) noexcept {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // A month outside 1..12 gives 0 days, so is_valid_date rejects any day for it.
    if (month < 1 || month > 12) return 0;
    if (month == 2 && is_leap_year(year)) return 29;
    return days[month - 1];
}

bool is_valid_date(int year, int month, int day) noexcept {
    return day >= 1 && day <= days_in_month(year, month);
}

bool is_valid(const TimeOfDay& v) noexcept {
    return v.hour >= 0 && v.hour <= 23 && v.minute >= 0 && v.minute <= 59;
}

bool is_valid(const DateTime& v) noexcept {
    return is_valid_date(v.year, v.month, v.day) && is_valid(TimeOfDay{v.hour, v.minute});
}

// civil_from_days writes only the date members, so out keeps value's hour and minute. For example,
// 2024-02-28 10:00 plus 1 day gives 2024-02-29 10:00.
DateTime add_days(const DateTime& value, int days) noexcept {
    DateTime out = value;
    civil_from_days(days_from_civil(value.year, value.month, value.day) + days, out);
    return out;
}

DateTime add_minutes(const DateTime& value, long long minutes) noexcept {
    long long total = (days_from_civil(value.year, value.month, value.day) * 24 + value.hour) * 60 +
                      value.minute + minutes;
    // Integer division truncates toward zero, so a negative total leaves a negative remainder, and
    // the block below moves it into the day before. Total -1 gives day -1 and 1439, which is
    // 1969-12-31 23:59.
    long long days = total / 1440, in_day = total % 1440;
    if (in_day < 0) {
        in_day += 1440;
        --days;
    }
    DateTime out;
    civil_from_days(days, out);
    out.hour = static_cast<int>(in_day / 60);
    out.minute = static_cast<int>(in_day % 60);
    return out;
}

std::optional<DateTime> parse_date_time(std::string_view text) {
    Scanner s{trim(text)};
    int digits = 0;
    // Only two or four year digits are accepted; two digits mean 20xx, so "24-03-05" is 2024. The
    // year's range is not checked here.
    auto year = s.number(4, &digits);
    if (!year || (digits != 2 && digits != 4)) return std::nullopt;
    if (digits == 2) *year += 2000;
    const char separator = s.peek();
    // The separator after the year must appear again after the month: "2024/03/05" passes,
    // "2024-03/05" fails. Month and day take one or two digits.
    if (separator != '-' && separator != '/' && separator != '.') return std::nullopt;
    s.take(separator);
    auto month = s.number(2);
    if (!month || !s.take(separator)) return std::nullopt;
    auto day = s.number(2);
    if (!day) return std::nullopt;
    // The month and day are range-checked only at the end by is_valid_date, so "2024-13-01" fails
    // there.
    DateTime v{*year, *month, *day, 0, 0};
    if (!s.done()) {
        // The time must follow a 'T' or at least one blank. For example, "2024-03-0512:00" fails
        // because the day reads "05" and "12:00" follows directly.
        if (!s.take('T')) {
            const std::size_t before = s.at;
            s.blanks();
            if (s.at == before) return std::nullopt;
        }
        auto time = scan_time(s, false);
        if (!time || !s.done()) return std::nullopt;
        v.hour = time->hour;
        v.minute = time->minute;
    }
    if (!is_valid_date(v.year, v.month, v.day)) return std::nullopt;
    return v;
}

// Nothing is trimmed, and every field has a fixed width: "YYYY-MM-DDTHH:MM" or a single space
// instead of 'T', with optional ":SS".
std::optional<DateTime> parse_iso_date_time(std::string_view text) {
    Scanner s{text};
    auto year = s.exactly(4);
    if (!year || !s.take('-')) return std::nullopt;
    auto month = s.exactly(2);
    if (!month || !s.take('-')) return std::nullopt;
    auto day = s.exactly(2);
    if (!day || !(s.take('T') || s.take(' '))) return std::nullopt;
    auto time = scan_time(s, true);
    if (!time) return std::nullopt;
    // strict scan_time refuses seconds, so optional seconds are read here and dropped.
    if (s.take(':')) {
        auto second = s.exactly(2);
        if (!second || *second > 59) return std::nullopt;
    }
    // The year is held to 2000–2099, the same range date_time_problem in key.cpp accepts.
    if (!s.done() || *year < 2000 || *year > 2099 || !is_valid_date(*year, *month, *day))
        return std::nullopt;
    return DateTime{*year, *month, *day, time->hour, time->minute};
}

// This is the lenient form: surrounding blanks, a one-digit hour and seconds are all allowed.
std::optional<TimeOfDay> parse_time_of_day(std::string_view text) {
    Scanner s{trim(text)};
    auto time = scan_time(s, false);
    if (!time || !s.done()) return std::nullopt;
    return time;
}

// This is the strict form: exactly "HH:MM", with no blanks and no seconds.
std::optional<TimeOfDay> parse_iso_time_of_day(std::string_view text) {
    Scanner s{text};
    auto time = scan_time(s, true);
    if (!time || !s.done()) return std::nullopt;
    return time;
}

// The year is not padded, so it has four digits only for years 1000–9999. For a year in 2000–2099
// the text parses back with parse_iso_date_time.
std::string to_iso(const DateTime& v) {
    return std::to_string(v.year) + "-" + two(v.month) + "-" + two(v.day) + "T" + two(v.hour) +
           ":" + two(v.minute);
}

// The year is cut to two digits, as in "24-03-05 07:09", which parse_date_time reads back as 2024.
std::string to_form_text(const DateTime& v) {
    return two(v.year % 100) + "-" + two(v.month) + "-" + two(v.day) + " " + two(v.hour) + ":" +
           two(v.minute);
}

std::string to_text(const TimeOfDay& v) {
    return two(v.hour) + ":" + two(v.minute);
}

LocalTime local_clock() {
    const std::time_t now = std::time(nullptr);
    // The system's localtime_s and localtime_r fill a caller's tm rather than a shared one.
    // Windows takes the tm first.
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    // A leap second (60) is shown as the minute's last second.
    return {{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min},
            local.tm_sec > 59 ? 59 : local.tm_sec};
}

DateTime current_minute(const Clock& clock) {
    // A set Clock supplies the minute; an empty one falls back to the local clock.
    return clock ? clock().minute : local_clock().minute;
}

} // namespace frontdesk
