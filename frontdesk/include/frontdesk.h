// frontdesk: the C++ layer that front-desk tools (the keycard command, the encoder
// service) use to encode and read hotel key cards.
//
// It sits on the public exports of Brisal, Zarvel and mwic_32 only:
//   - Key: a typed guest key, validated field by field, converted to and from the
//     24-byte key record exactly as the encoder form converts its field texts;
//   - RfReader / ContactReader: the two kinds of reader as RAII objects;
//   - write_key, read_key, read_records, mark_data_card, issue_card: the card
//     operations, each returning the library's result code and its meaning;
//   - a key write is read back and compared byte for byte unless told not to: a
//     write that returned 0 but left another record on the card is reported as
//     Outcome::not_verified, never as success;
//   - every operation can wait up to a given time for a card to be presented (the
//     card's serial is polled) and be cancelled through a std::stop_token.
//
// Threads: a reader object serves one operation at a time (the libraries allow one
// exchange per reader); different readers may be used from different threads at
// once. Opening readers is serialised inside the layer, because the reader library
// keeps one line-settings record for every open.
//
// Errors: card and reader failures are results, never exceptions. Exceptions are
// thrown only for bad input (KeyError), for a reader that cannot be opened
// (ReaderError), and for std::bad_alloc.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace frontdesk {

// ---- Cards and records ------------------------------------------------------

/// Card kinds the layer knows. Key records live on em4150, t5557 and sle4442
/// cards; data-card records on em4150 and at24c64 cards.
enum class Card { em4150, t5557, sle4442, at24c64 };

/// "em4150", "t5557", "sle4442" or "at24c64". Never null.
const char* card_name(Card card) noexcept;

/// The card kind named by `name` (the names of card_name, lower case), or nothing.
std::optional<Card> parse_card(std::string_view name) noexcept;

/// Whether a card kind is read on the RF reader (em4150, t5557) rather than the
/// contact reader (sle4442, at24c64).
bool is_rf_card(Card card) noexcept;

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

// ---- The typed key ----------------------------------------------------------

/// A calendar date and minute, as stored in the key record (the year's last two
/// digits, month, day, hour, minute). Valid years are 2000 to 2099.
struct DateTime {
    int year = 2000; ///< 2000 to 2099
    int month = 1;   ///< 1 to 12
    int day = 1;     ///< 1 to the month's last day (29 February in leap years only)
    int hour = 0;    ///< 0 to 23
    int minute = 0;  ///< 0 to 59
    friend bool operator==(const DateTime&, const DateTime&) = default;
};

/// A time of day: hour 0 to 23, minute 0 to 59.
struct TimeOfDay {
    int hour = 0;
    int minute = 0;
    friend bool operator==(const TimeOfDay&, const TimeOfDay&) = default;
};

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

/// The fields of a key, for error reports.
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

/// Checks every field of `key`, in the order of KeyField. Returns the first bad
/// field's error, or nothing when the key is valid.
std::optional<KeyError> validate(const Key& key);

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

/// `record` with byte 23 set to the checksum that the card library writes with
/// it (Brisal's brisal_seal: the CRC-8 of bytes 0 to 22 under this
/// installation's seed). Nothing when the seed setting is malformed. No reader.
std::optional<Record> sealed(const Record& record);

/// Parses a date-time. Accepts "YYYY-MM-DDTHH:MM", "YYYY-MM-DD HH:MM" (seconds
/// ":SS" allowed and dropped), a date alone (00:00), and the encoder form's
/// layouts ("YY-MM-DD HH:NN": year first, two-digit years in 2000 to 2099, "-",
/// "/" or "." between date parts). Returns nothing for any other text or a date or
/// time that does not exist. The year is not range-checked here (validate() does).
std::optional<DateTime> parse_date_time(std::string_view text);

/// Parses a time of day "HH:MM" (or "H:MM", seconds allowed and dropped). Returns
/// nothing for any other text or a time that does not exist.
std::optional<TimeOfDay> parse_time_of_day(std::string_view text);

/// "YYYY-MM-DDTHH:MM", the layout the service exchanges.
std::string to_iso(const DateTime& value);
/// "YY-MM-DD HH:NN", the encoder form's layout.
std::string to_form_text(const DateTime& value);
/// "HH:MM".
std::string to_text(const TimeOfDay& value);

/// The current local date and time, seconds dropped: the default start of validity.
DateTime current_minute();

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
};

/// "ok", "failed", "not verified", "no card", "cancelled", "bad input". Never null.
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

/// One-line meaning of a library result code returned through a reader of `kind`.
std::string meaning(std::int32_t code, ReaderKind kind);

// ---- Readers ----------------------------------------------------------------

/// A reader could not be opened. code() is the opening call's result (-1, or the
/// contact library's negative status); what() says which reader and why.
class ReaderError : public std::runtime_error {
  public:
    ReaderError(std::int32_t code, const std::string& message);
    std::int32_t code() const noexcept { return code_; }

  private:
    std::int32_t code_;
};

/// An open reader. Not copyable; moving is done through the derived classes.
class Reader {
  public:
    virtual ~Reader() = default;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    /// rf or contact.
    virtual ReaderKind kind() const noexcept = 0;
    /// The library handle (reader handle or device handle); > 0 while open.
    virtual std::int32_t handle() const noexcept = 0;
    /// Sounds the beeper (length in the library's units); returns the code.
    virtual std::int32_t beep(std::int32_t length) noexcept = 0;

  protected:
    Reader() = default;
};

/// The RF reader (Zarvel) on a serial port. Closed with closecomm on destruction.
class RfReader final : public Reader {
  public:
    /// Opens "COM1" to "COM9" (case-insensitive) at 9600 baud with opencomm.
    /// Throws std::invalid_argument for another port name and ReaderError when the
    /// port cannot be opened (missing, or in use).
    explicit RfReader(std::string_view port);
    /// Finds the reader on COM1 to COM4 with auto_open. Throws ReaderError when no
    /// reader answers.
    static RfReader find();

    RfReader(RfReader&& other) noexcept;
    RfReader& operator=(RfReader&& other) noexcept;
    ~RfReader() override;

    ReaderKind kind() const noexcept override { return ReaderKind::rf; }
    std::int32_t handle() const noexcept override { return handle_; }
    std::int32_t beep(std::int32_t length) noexcept override;
    /// The port's number, 1 for COM1.
    int port_number() const noexcept { return port_; }
    /// "COM1" and so on.
    std::string port_name() const;

  private:
    RfReader(std::int32_t handle, int port) noexcept : handle_(handle), port_(port) {}
    std::int32_t handle_ = -1;
    int port_ = 0;
};

/// The contact reader through mwic_32 (its own auto_init, never Zarvel's). Closed
/// with ic_exit on destruction. Which card or reader it reaches is mwic_32's
/// business (MWIC_CARD, MWIC_READER).
class ContactReader final : public Reader {
  public:
    /// Opens the contact reader with mwic_32's auto_init(port, baud). Throws
    /// ReaderError when the library is missing or the open fails (code: the
    /// library's negative status).
    explicit ContactReader(std::int32_t port = 0, std::int32_t baud = 9600);

    ContactReader(ContactReader&& other) noexcept;
    ContactReader& operator=(ContactReader&& other) noexcept;
    ~ContactReader() override;

    ReaderKind kind() const noexcept override { return ReaderKind::contact; }
    std::int32_t handle() const noexcept override { return device_; }
    std::int32_t beep(std::int32_t length) noexcept override;

  private:
    std::int32_t device_ = 0;
};

// ---- Waiting for a card -----------------------------------------------------

/// How long an operation waits for a card to be presented. With timeout 0 the
/// card is tried once. While waiting, the card's serial is read every
/// poll_interval; the wait ends early when stop is requested (Outcome::cancelled).
/// A failure other than "no card" (a reader that does not answer, a wrong card
/// kind) ends the wait at once with that failure.
struct Wait {
    std::chrono::milliseconds timeout{0};
    std::chrono::milliseconds poll_interval{200}; ///< clamped to 20 ms .. 1 s
    std::stop_token stop{};
};

/// The card in the field, or why there is none.
struct CardPresence {
    Result result;
    /// The card's serial as the key library reads it (EM4150: the 4-byte serial;
    /// T5557: page-1 bytes 4 to 7; SLE4442: bytes 28 to 31; AT24C64: empty, it has
    /// none), upper-case hex; empty when no card was seen.
    std::string card_uid;
};

/// Waits for a card of kind `card` on `reader`. Result ok with its uid, or
/// no_card, cancelled, failed, bad_input (card kind not on this kind of reader).
CardPresence wait_for_card(Reader& reader, Card card, const Wait& wait = {});

// ---- Operations -------------------------------------------------------------

/// Options of a key write.
struct WriteOptions {
    bool verify = true; ///< read the key back and compare the 24 bytes
    Wait wait{};
};

/// The outcome of a key write.
struct KeyWrite {
    Result result;
    Record record{};       ///< the 24 bytes sent, byte 23 the checksum set by the library
    std::string card_uid;  ///< as CardPresence::card_uid
    bool verified = false; ///< read back and found equal
};

/// Writes `key` to a card of kind `card` (em4150, t5557, sle4442). Validates the
/// key first (throws KeyError, nothing sent), waits for the card, writes with the
/// card's wrkey export and, when options.verify, reads the record back (up to
/// three reads, so one lost on the line does not decide): a write that returned 0
/// while no read returns exactly the record written is Outcome::not_verified. A card kind without
/// key records is bad_input.
KeyWrite write_key(Reader& reader, Card card, const Key& key, const WriteOptions& options = {});

/// As write_key, for a record given as bytes (bytes 0 to 22 are written as they
/// are; byte 23 is set by the library).
KeyWrite write_record(Reader& reader, Card card, const Record& record,
                      const WriteOptions& options = {});

/// The outcome of a key read.
struct KeyRead {
    Result result;
    Record record{};        ///< the 24 bytes read (also when the checksum is wrong)
    std::optional<Key> key; ///< the decoded key when the record is valid and decodes
    std::string card_uid;
};

/// Reads and checks the key record of a card (em4150, t5557, sle4442). code 255
/// (wrong checksum) is Outcome::failed with the bytes read in record. A valid
/// record whose dates do not decode leaves key empty (result stays ok).
KeyRead read_key(Reader& reader, Card card, const Wait& wait = {});

/// The outcome of a data-card read.
struct RecordsRead {
    Result result;
    std::array<std::uint8_t, kDataHeaderSize> header{}; ///< header and extension
    std::int32_t first = 0; ///< the number of the first record delivered
    std::vector<std::array<std::uint8_t, kDataRecordSize>> records;
    std::string card_uid;
};

/// Reads up to `count` (0 to kMaxRecordCount) records from record number `first`
/// of a data card (em4150, at24c64). A count of 0 reads only the header (a card
/// without a data-card header gives code 50). Records read before a failure stay
/// in records.
RecordsRead read_records(Reader& reader, Card card, std::int32_t first, std::int32_t count,
                         const Wait& wait = {});

/// Marks a card (em4150, at24c64) as a data card with sequence byte `sequence`.
Result mark_data_card(Reader& reader, Card card, std::uint8_t sequence, const Wait& wait = {});

/// The outcome of issuing a card.
struct Issue {
    Result result;
    std::string card_uid;
};

/// Gives a factory-fresh card (em4150, t5557, sle4442) this installation's card
/// password through Brisal's brisal_issue_* exports. The password never leaves
/// the library.
Issue issue_card(Reader& reader, Card card, const Wait& wait = {});

/// The layer's version, "MAJOR.MINOR.PATCH" of the kit.
const char* version() noexcept;

} // namespace frontdesk
