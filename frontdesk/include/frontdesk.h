// frontdesk: the C++ layer that front-desk tools (the keycard command, the encoder
// service) use to encode and read hotel key cards.
//
// It sits on the public exports of Brisal, Zarvel and mwic_32 only, over the
// value types of frontdesk_model.h (Key, Card, DateTime, Outcome, ...):
//   - RfReader / ContactReader: the two kinds of reader as RAII objects;
//   - write_key, read_key, read_records, mark_data_card, issue_card: the card
//     operations, each returning an Outcome with the library's result code and
//     its meaning;
//   - a key write is read back and compared byte for byte unless told not to: a
//     write that returned 0 but left another record on the card is reported as
//     Outcome::not_verified, never as success;
//   - every operation can wait up to a given time for a card to be presented and
//     be cancelled through a std::stop_token. Its own first exchange finds the
//     card: a card that is present costs no extra probe.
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

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "frontdesk_model.h"

namespace frontdesk {

// ---- Records and result codes -------------------------------------------------

/// `record` with byte 23 set to the checksum that the card library writes with
/// it (Brisal's brisal_seal: the CRC-8 of bytes 0 to 22 under this
/// installation's seed). Nothing when the seed setting is malformed. No reader.
std::optional<Record> sealed(const Record& record);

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
/// card is tried once. While the reader reports no card, the operation (for
/// wait_for_card: the serial read) is tried again every poll_interval; the wait
/// ends early when stop is requested (Outcome::cancelled).
/// A failure other than "no card" (a reader that does not answer: unreachable; a
/// wrong card kind) ends the wait at once with that failure.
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

/// Waits for a card of kind `card` on `reader`, reading its serial. The
/// operations need no call of this first. Result ok with its uid, or
/// no_card, cancelled, unreachable, failed, bad_input (card kind not on this kind
/// of reader, or not a kind of Card).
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
    std::string card_uid;  ///< as CardPresence::card_uid: the serial the write read for
                           ///< the password (also when a later step failed)
    bool verified = false; ///< read back and found equal
};

/// Writes `key` to a card of kind `card` (em4150, t5557, sle4442). Validates the
/// key first (throws KeyError, nothing sent), writes with the card's
/// brisal_wrkey_*_uid export (tried again while there is no card, as Wait says)
/// and, when options.verify, reads the record back (up to three reads, so one
/// lost on the line does not decide): a write that returned 0 while no read
/// returns exactly the record written is Outcome::not_verified. A card kind
/// without key records is bad_input.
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

/// Reads and checks the key record of a card (em4150, t5557, sle4442). A wrong
/// checksum (code 255) is Outcome::bad_checksum with the bytes read in record. A valid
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
