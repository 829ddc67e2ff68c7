// Key record fields: the text of the encoder's eleven fields and the bytes 0 to 22 of
// the 24-byte key record, in both directions.
//
// Plain C++ with no toolkit dependency, so the form and a command-line encoder share it.
// The hexadecimal steps go through the contact-card library's asc_hex and hex_asc, which
// the caller hands in (the form passes its bound entries; tests may pass their own).
//
// Key record bytes as the encoder fills them (dates and times in packed BCD):
//   0 card type            1-3 hotel code (hex)    4 area      5 floor     6 room
//   7 card serial number   8 further floors / sub-room number
//   9-13 start of validity YY MM DD HH NN          14-18 end of validity YY MM DD HH NN
//   19-20 start of the daily window HH NN          21-22 end of the daily window HH NN
//   23 checksum (set and tested by the key-card library, never touched here)
//
// Date and time texts accepted (blanks around the text are ignored):
//   date-time  Y-M-D H:N   Y-M-D H:N:S   Y-M-D   (a date alone means 00:00)
//   time       H:N   H:N:S   (time fields only; a date or date-time is also accepted
//              there and only its time of day is used)
// The year comes first and has two or four digits; month, day, hour, minute and second
// have one or two digits; the date separator is "-", "/" or "." (the same one twice);
// date and time are separated by blanks. Two-digit years are placed in 2000 to 2099.
// Dates must exist in the calendar (29 February only in leap years); hours run 0 to 23,
// minutes and seconds 0 to 59. Only the year's last two digits are stored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kit_abi.h"

namespace tovix {

/// Size of a key record in bytes; bytes 0 to 22 are filled from the fields.
inline constexpr std::size_t kKeyRecordSize = 24;

/// A key record buffer.
using KeyRecord = std::array<std::uint8_t, kKeyRecordSize>;

/// The hexadecimal text conversions of the contact-card library.
///
/// asc_hex(text, dest, count): writes count bytes to dest, byte i from characters 2i and
/// 2i+1 of text, the first in the high nibble. hex_asc(src, text, count): writes 2*count
/// hexadecimal characters of the count bytes at src to the start of text. Results ignored.
struct HexFunctions {
    std::int32_t(KIT_CALL* asc_hex)(const char* text, unsigned char* dest, std::int32_t count);
    std::int32_t(KIT_CALL* hex_asc)(const unsigned char* src, char* text, std::int32_t count);
};

/// The eleven text fields of the encoder, as 8-bit text.
struct KeyFields {
    std::string card_type;   ///< byte 0, lenient number
    std::string hotel;       ///< bytes 1 to 3, six hexadecimal digits
    std::string area;        ///< byte 4, lenient number
    std::string floor;       ///< byte 5, lenient number
    std::string room;        ///< byte 6, lenient number
    std::string card_serial; ///< byte 7, lenient number
    std::string floor_count; ///< byte 8, strict number
    std::string start_date;  ///< bytes 9 to 13, date-time
    std::string end_date;    ///< bytes 14 to 18, date-time
    std::string start_time;  ///< bytes 19 and 20, time
    std::string end_time;    ///< bytes 21 and 22, time
};

/// The initial texts of the encoder's fields.
KeyFields initial_fields();

/// Which field a conversion error belongs to.
enum class Field {
    CardType,
    Hotel,
    Area,
    Floor,
    Room,
    CardSerial,
    FloorCount,
    StartDate,
    EndDate,
    StartTime,
    EndTime,
};

/// English name of a field ("card type", "room number", ...). Never null.
const char* field_name(Field field);

/// Outcome of one conversion.
enum class ConversionStatus {
    Ok,
    Overflow,     ///< a number outside the target's range
    TypeMismatch, ///< a text that is not a number, date or time where one is required
};

/// "Overflow", "Type mismatch", or "OK". Never null.
const char* status_text(ConversionStatus status);

/// A number read from text.
struct NumberResult {
    ConversionStatus status = ConversionStatus::Ok;
    double value = 0;
};

/// A byte read from text.
struct ByteResult {
    ConversionStatus status = ConversionStatus::Ok;
    std::uint8_t value = 0;
};

/// Reads the leading number of a text leniently: blanks, tabs and line feeds anywhere are
/// ignored; the longest leading part that reads as a decimal number counts (sign, digits,
/// ".", an exponent with E or D); "&H" starts hexadecimal and "&O" octal digits, read as a
/// 16-bit signed value when they fit in 16 bits (so "&HFFFF" is -1), else as a 32-bit
/// signed value (a trailing "&" forces 32 bits). A text with no leading number gives 0.
/// Status is Overflow when the number does not fit a double or hex/octal exceeds 32 bits.
NumberResult val(std::string_view text);

/// Reads a whole text as a number: blanks at both ends are ignored, and what remains must
/// be a decimal number (optional sign, digits with an optional "." fraction, optional
/// exponent) or "&H"/"&O" digits as val() reads them. Anything else, an empty text
/// included, is TypeMismatch; a number too large for a double is Overflow.
NumberResult strict_number(std::string_view text);

/// Rounds a number to the nearest integer, a half to the even neighbour, and converts it
/// to a byte. Overflow when the rounded value lies outside 0 to 255.
ByteResult round_to_byte(double value);

/// val() then round_to_byte(): "abc" gives 0, "2.5" 2, "3.5" 4, "&H1F" 31, "256" Overflow.
ByteResult lenient_byte(std::string_view text);

/// strict_number() then round_to_byte(): "abc" and "" are TypeMismatch.
ByteResult strict_byte(std::string_view text);

/// A calendar date and time of day. year is the full year (two-digit input is 2000-2099).
struct DateTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    bool has_date = false; ///< false for a bare time
};

/// Parses a date-time, a date alone or a bare time in the layouts listed at the top of
/// this header. Returns nothing when the text is none of them or names no real date or
/// time.
std::optional<DateTime> parse_date_time(std::string_view text);

/// Ten digit characters YYMMDDHHNN (two-digit year) of a date-time.
std::string format_yymmddhhnn(const DateTime& value);

/// Four digit characters HHNN of a date-time's time of day.
std::string format_hhnn(const DateTime& value);

/// Upper-case hexadecimal digits of value (as an unsigned 32-bit number), with "0" put in
/// front until the text is width characters long; a longer text is returned whole.
std::string hex_fill(std::int32_t value, int width);

/// A field that did not convert: which field and what kind of error.
class FieldError : public std::runtime_error {
  public:
    FieldError(Field field, ConversionStatus kind);
    Field field() const noexcept { return field_; }
    ConversionStatus kind() const noexcept { return kind_; }

  private:
    Field field_;
    ConversionStatus kind_;
};

/// Fills bytes 0 to 22 of record from the fields, in this order: card type, hotel code,
/// area, floor, room, card serial number, start date, end date, start time, end time and
/// last the floor count (byte 8). Byte 23 is left alone. The hotel code is trimmed of
/// blanks and given to asc_hex with a count of 3; the other bytes are the front-desk
/// model's record (frontdesk::to_record) of the converted values: dates as packed BCD
/// YYMMDDHHNN (the year's last two digits), times as HHNN.
///
/// Throws FieldError at the first field that does not convert; the bytes of the fields
/// before it are already stored, those from it on keep their earlier content. Throws
/// std::invalid_argument when hex.asc_hex is null. Whatever asc_hex throws passes through.
void fields_to_record(const KeyFields& fields, KeyRecord& record, const HexFunctions& hex);

/// Renders bytes 0 to 22 of record as the eleven field texts: numbers in decimal without
/// leading zeros; the hotel code as what hex_asc writes at the start of eight blanks for
/// bytes 1 to 3 (up to the first NUL it may write, so normally six digits and two
/// blanks); dates as hex_fill pairs "YY-MM-DD HH:NN" and times as "HH:NN", so a byte that
/// is not a BCD pair shows as its hexadecimal form. Throws std::invalid_argument when
/// hex.hex_asc is null. Whatever hex_asc throws passes through.
KeyFields record_to_fields(const KeyRecord& record, const HexFunctions& hex);

} // namespace tovix
