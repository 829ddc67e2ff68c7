// frontdesk_model: the kit's one definition of a guest key and its values.
//
//   - Card: the card kinds, with their one table of names;
//   - DateTime, TimeOfDay and the calendar (leap years, month lengths, day
//     arithmetic), with the strict ISO texts the service exchanges and the
//     lenient texts of the encoder form;
//   - Key: a typed guest key, checked field by field (the first error, or all of
//     them), converted to and from the 24-byte key record;
//   - Clock: the local time as a program reads it, injectable for tests;
//   - RoomMap: the hotel's room numbers ("1205") and the places in a key;
//   - Outcome and Result: how a card operation ended.
//
// Values only: no readers, no threads, and no I/O but reading a rooms file, so
// the model builds wherever the C++ library has no threads (32-bit Windows).
// The card operations on top of it are in frontdesk.h.
//
// Errors: bad input is reported as KeyError (thrown by to_record and from_record,
// returned by validate and check); parsers return std::nullopt; a bad rooms
// file is a RoomsError.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace frontdesk {

// ---- Cards and records ------------------------------------------------------

/// Card kinds the layer knows. Key records live on em4150, t5557 and sle4442
/// cards; data-card records on em4150 and at24c64 cards.
enum class Card { em4150, t5557, sle4442, at24c64 };

/// Every card kind, in the order of Card.
inline constexpr Card kCards[] = {Card::em4150, Card::t5557, Card::sle4442, Card::at24c64};

/// "em4150", "t5557", "sle4442" or "at24c64"; "unknown card" for a value outside
/// the enum. Never null.
const char* card_name(Card card) noexcept;

/// The card kind named by `name` (the names of card_name, lower case), or nothing.
std::optional<Card> parse_card(std::string_view name) noexcept;

/// Whether a card kind is read on the RF reader (em4150, t5557) rather than the
/// contact reader (sle4442, at24c64).
bool is_rf_card(Card card) noexcept;

/// Whether a card kind carries a guest key record (em4150, t5557, sle4442).
bool holds_key(Card card) noexcept;

/// Size of a key record: bytes 0 to 22 are key data, byte 23 their CRC-8.
inline constexpr std::size_t kRecordSize = 24;
/// A key record as it lies on the card.
using Record = std::array<std::uint8_t, kRecordSize>;

/// Data-card header buffer: the 2-byte header and the 15-byte header extension.
inline constexpr std::size_t kDataHeaderSize = 17;
/// Size of one data-card record.
inline constexpr std::size_t kDataRecordSize = 8;
/// Most records one AT24C64 data card can hold; read_records takes no larger count.
inline constexpr std::int32_t kMaxRecordCount = 1015;

/// Upper-case hexadecimal text of `bytes` ("0A1B..."), two digits per byte.
std::string to_hex(const std::uint8_t* bytes, std::size_t count);

// ---- Dates, times and the calendar -------------------------------------------

/// A calendar date and minute, as stored in the key record (the year's last two
/// digits, month, day, hour, minute). A key's years are 2000 to 2099. Values
/// compare in time order.
struct DateTime {
    int year = 2000; ///< 2000 to 2099 in a key
    int month = 1;   ///< 1 to 12
    int day = 1;     ///< 1 to the month's last day (29 February in leap years only)
    int hour = 0;    ///< 0 to 23
    int minute = 0;  ///< 0 to 59
    friend bool operator==(const DateTime&, const DateTime&) = default;
    friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

/// A time of day: hour 0 to 23, minute 0 to 59. Values compare in time order.
struct TimeOfDay {
    int hour = 0;
    int minute = 0;
    friend bool operator==(const TimeOfDay&, const TimeOfDay&) = default;
    friend auto operator<=>(const TimeOfDay&, const TimeOfDay&) = default;
};

/// Whether `year` (Gregorian) has a 29 February.
bool is_leap_year(int year) noexcept;

/// The number of days of `month` (1 to 12) in `year`; 0 for a month outside 1 to 12.
int days_in_month(int year, int month) noexcept;

/// Whether year/month/day is a day of the calendar (any year).
bool is_valid_date(int year, int month, int day) noexcept;

/// Whether `value` is a date that exists and a time 00:00 to 23:59 (any year).
bool is_valid(const DateTime& value) noexcept;

/// Whether `value` is a time 00:00 to 23:59.
bool is_valid(const TimeOfDay& value) noexcept;

/// `value` moved by `days` calendar days (negative moves back), the time of day
/// kept. `value` must be valid (is_valid).
DateTime add_days(const DateTime& value, int days) noexcept;

/// `value` moved by `minutes` (negative moves back) across days, months and
/// years. `value` must be valid (is_valid).
DateTime add_minutes(const DateTime& value, long long minutes) noexcept;

/// Parses a date-time leniently. Accepts "YYYY-MM-DDTHH:MM", "YYYY-MM-DD HH:MM"
/// (seconds ":SS" allowed and dropped), a date alone (00:00), and the encoder
/// form's layouts ("YY-MM-DD HH:NN": year first, two-digit years in 2000 to 2099,
/// "-", "/" or "." between date parts); blanks around the text are ignored.
/// Returns nothing for any other text or a date or time that does not exist. The
/// year is not range-checked here (validate() does).
std::optional<DateTime> parse_date_time(std::string_view text);

/// Parses exactly "YYYY-MM-DDTHH:MM" or "YYYY-MM-DDTHH:MM:SS" (a blank may stand
/// for the T; seconds are dropped), the layout the service exchanges. Returns
/// nothing for any other text, for a date or time that does not exist, and for a
/// year outside 2000 to 2099 (which no key can hold).
std::optional<DateTime> parse_iso_date_time(std::string_view text);

/// Parses a time of day leniently: "HH:MM" or "H:MM", seconds allowed and
/// dropped, blanks around ignored. Returns nothing for any other text or a time
/// that does not exist.
std::optional<TimeOfDay> parse_time_of_day(std::string_view text);

/// Parses exactly "HH:MM" (00:00 to 23:59). Returns nothing for any other text.
std::optional<TimeOfDay> parse_iso_time_of_day(std::string_view text);

/// "YYYY-MM-DDTHH:MM", the layout the service exchanges.
std::string to_iso(const DateTime& value);
/// "YY-MM-DD HH:NN", the encoder form's layout.
std::string to_form_text(const DateTime& value);
/// "HH:MM".
std::string to_text(const TimeOfDay& value);

// ---- The clock ----------------------------------------------------------------

/// A reading of the local clock: the date and minute, and the second within it.
struct LocalTime {
    DateTime minute; ///< the date and the minute
    int second = 0;  ///< 0 to 59
    friend bool operator==(const LocalTime&, const LocalTime&) = default;
};

/// The hotel's local time now. Programs use local_clock; tests and the PMS link
/// pass their own.
using Clock = std::function<LocalTime()>;

/// The system clock in local time.
LocalTime local_clock();

/// The current minute of `clock` (seconds dropped): the default start of
/// validity. An empty clock reads local_clock.
DateTime current_minute(const Clock& clock = {});

// ---- The typed key ----------------------------------------------------------

/// A guest key. Every member starts at the encoder form's initial text (card type
/// 1, hotel 333033, area, floor, room and card serial 1, floor count 0, valid from
/// 2006-07-18 12:00 to 2006-07-19 12:00, daily window 00:00 to 23:59). Note that a
/// key with the initial validity has long expired: front-desk tools set valid_to.
struct Key {
    int card_type = 1;                       ///< byte 0; 0 to 255
    std::string hotel = "333033";            ///< bytes 1 to 3; exactly six hexadecimal digits
    int area = 1;                            ///< byte 4; 0 to 255
    int floor = 1;                           ///< byte 5; 0 to 255
    int room = 1;                            ///< byte 6; 0 to 255
    int card_serial = 1;                     ///< byte 7; 0 to 255
    int floor_count = 0;                     ///< byte 8, further floors / sub-room number; 0 to 255
    DateTime valid_from{2006, 7, 18, 12, 0}; ///< bytes 9 to 13 (packed BCD)
    DateTime valid_to{2006, 7, 19, 12, 0};   ///< bytes 14 to 18 (packed BCD)
    TimeOfDay time_from{0, 0};               ///< bytes 19 and 20 (packed BCD)
    TimeOfDay time_to{23, 59};               ///< bytes 21 and 22 (packed BCD)
    friend bool operator==(const Key&, const Key&) = default;
};

/// The fields of a key, for error reports, in record order.
enum class KeyField {
    card_type,
    hotel,
    area,
    floor,
    room,
    card_serial,
    floor_count,
    valid_from,
    valid_to,
    time_from,
    time_to,
};

/// The field's name as the service's JSON spells it: "card_type", "hotel", "area",
/// "floor", "room", "card_serial", "floor_count", "valid_from", "valid_to",
/// "time_from", "time_to". Never null.
const char* key_field_name(KeyField field) noexcept;

/// A key field that is out of range or malformed. what() reads
/// "<field name>: <reason>", for example "room: 300 is outside 0 to 255".
class KeyError : public std::invalid_argument {
  public:
    KeyError(KeyField field, const std::string& reason);
    KeyField field() const noexcept { return field_; }
    /// The reason alone, without the field name ("300 is outside 0 to 255").
    const std::string& reason() const noexcept { return reason_; }

  private:
    KeyField field_;
    std::string reason_;
};

/// Checks every field of `key` and returns one error per bad field, in the order
/// of KeyField; empty when the key is valid.
std::vector<KeyError> check(const Key& key);

/// The first error of check(key), or nothing when the key is valid.
std::optional<KeyError> validate(const Key& key);

/// Checks `key` as a key to issue now: every error of check(key), then, when
/// both dates are valid, valid_to before valid_from ("valid_to: 2026-12-13T12:00
/// lies before valid_from 2026-12-14T14:00") and a validity that ends before the
/// current minute of `clock` ("valid_to: 2026-12-03T12:00 has passed (it is now
/// ...)"). A validity that starts later is allowed: keys are issued before
/// arrival. An empty clock reads local_clock. Empty when the key may be issued.
std::vector<KeyError> check(const Key& key, const Clock& clock);

/// The first error of check(key, clock), or nothing.
std::optional<KeyError> validate(const Key& key, const Clock& clock);

/// Bytes 0 to 22 of the key record for `key`, byte 23 zero (the card library sets
/// the checksum when it writes). The bytes are those the encoder form writes for
/// the same values: numbers as bytes, the hotel code's digit pairs as bytes 1 to 3,
/// dates and times in packed BCD with two-digit years. Throws KeyError for the
/// first invalid field (as validate()).
Record to_record(const Key& key);

/// The key held by bytes 0 to 22 of `record` (byte 23 is not looked at). Throws
/// KeyError naming the first date or time field whose bytes are not a valid packed
/// BCD date or time (for example a record that is no key at all).
Key from_record(const Record& record);

// ---- Room numbers -------------------------------------------------------------

/// Where a room lies, as a key stores it (bytes 4 to 6).
struct Place {
    int area = 1;
    int floor = 0;
    int room = 0;
    friend bool operator==(const Place&, const Place&) = default;
};

/// The place a key opens.
Place place_of(const Key& key) noexcept;

/// A rooms file that cannot be read or holds a bad line; what() is
/// "FILE:LINE: sentence" (or "FILE: sentence").
class RoomsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// The hotel's room numbers, as its staff and its PMS write them ("1205",
/// "A1"), and the places they stand for. One map serves a whole installation.
class RoomMap {
  public:
    /// Without a rooms file, the rule: a number of up to five digits is floor
    /// number / 100 and room number % 100 in area 1 ("1205": floor 12, room 5),
    /// when the floor fits a byte and the room part is not 0.
    RoomMap() = default;

    /// Reads a rooms file: one room a line, "NUMBER,area,floor,room" (values 0
    /// to 255); blanks around cells, blank lines and lines starting with '#'
    /// are skipped. Only its rooms are known then. Throws RoomsError naming the
    /// file and line.
    static RoomMap from_file(const std::string& path);
    /// The same from text; `name` stands for the file in messages.
    static RoomMap from_text(std::string_view text, const std::string& name);

    /// The place of room `number`, or nothing when the map knows no such room.
    std::optional<Place> find(std::string_view number) const;
    /// The room number of a place, or nothing when no room of the map lies there.
    std::optional<std::string> room_number(const Place& place) const;
    /// Whether the map came from a rooms file (else the rule applies).
    bool from_file() const noexcept { return from_file_; }
    /// Rooms read from a file (0 for the rule).
    std::size_t size() const noexcept { return rooms_.size(); }

  private:
    bool from_file_ = false;
    std::vector<std::pair<std::string, Place>> rooms_; ///< in the file's order
};

// ---- Results ----------------------------------------------------------------

/// How an operation ended.
enum class Outcome {
    ok,           ///< done (a key write: written, and verified when asked)
    failed,       ///< a library call failed; code and meaning say which and why
    not_verified, ///< the write returned 0 but the record read back differs or
                  ///< could not be read: "written but not verified"
    no_card,      ///< no card was presented (within the wait, when there was one)
    cancelled,    ///< the wait was cancelled through its stop token
    bad_input,    ///< the request does not fit the card or reader (code -2); nothing sent
    unreachable,  ///< the reader does not answer or its line failed; reopen it before the next
                  ///< operation
    bad_checksum, ///< a key record was read whose checksum is wrong (damaged, or another
                  ///< installation's key); the bytes read are returned
};

/// "ok", "failed", "not verified", "no card", "cancelled", "bad input",
/// "unreachable", "bad checksum"; "unknown outcome" outside the enum. Never null.
const char* outcome_name(Outcome outcome) noexcept;

/// Meaning text of Outcome::not_verified.
inline constexpr const char* kNotVerifiedMeaning = "written but not verified";

/// The outcome of one operation.
struct Result {
    Outcome outcome = Outcome::ok;
    /// The library's result code of the deciding call: 0 on success; for
    /// not_verified the read-back's code (0 when it read a different record).
    std::int32_t code = 0;
    /// One line saying what code means ("success", "reader status 0x01: no tag
    /// in the field", "written but not verified", ...).
    std::string meaning = "success";
    bool ok() const noexcept { return outcome == Outcome::ok; }
};

/// The kind of reader a code came from (codes of Zarvel and mwic_32 overlap).
enum class ReaderKind { rf, contact };

} // namespace frontdesk
