// Records of the PMS interface link: STX, a two-character record type, then
// fields of a two-character ID and a value, each ended by '|', then ETX. No
// checksum on TCP. A pure builder and an incremental parser fed bytes; no I/O.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pmslink {

// Start and end of every record.
inline constexpr char kStx = '\x02';
inline constexpr char kEtx = '\x03';
// Largest record on the link, STX and ETX included, in bytes.
inline constexpr std::size_t kMaxRecordBytes = 2000;

// One field: a two-character ID ("RN", "G#", "$2") and its value, untrimmed.
struct Field {
    std::string id;
    std::string value;
};

// One record: its type ("KR") and its fields in the order they came.
struct Record {
    std::string type;
    std::vector<Field> fields;

    // The value of the first field with this ID, or nullptr when absent.
    const std::string* find(std::string_view id) const;
    // The value of the field with this ID, or `fallback` when absent.
    std::string get(std::string_view id, std::string_view fallback = {}) const;
    // Appends a field; returns *this for chaining.
    Record& add(std::string id, std::string value);
};

// The record's text without STX and ETX ("KA|ASOK|KC1|"), for logs and tests.
std::string to_text(const Record& record);

// Frames `record` for the link: STX, type, '|', each field's ID, value and
// '|', ETX. Returns nullopt when the type or an ID is not two characters,
// when a value holds '|', STX or ETX (they would break the framing), or when
// the framed record would exceed kMaxRecordBytes.
std::optional<std::string> frame(const Record& record);

// Parses a record's text without STX and ETX ("LS|DA261212|TI101500|"), as
// test data and scripts write it. Returns nullopt when it is malformed (see
// RecordParser).
std::optional<Record> parse_text(std::string_view text);

// Why the parser dropped bytes.
enum class DropReason {
    stray,     // bytes outside a record (before STX)
    oversized, // a record longer than kMaxRecordBytes
    malformed, // a record without a valid type or with a field shorter than its ID
    truncated, // a record cut short by a new STX
};

// Short name of a drop reason, for logs ("oversized").
const char* drop_reason_name(DropReason reason);

// Incremental record parser. Feed it the bytes as they arrive, in pieces of
// any size; each call reports the complete records and the dropped pieces.
// A malformed or oversized record is dropped whole and parsing resumes at the
// next STX, so one bad record never costs the records around it. Memory is
// bounded by kMaxRecordBytes whatever the input.
class RecordParser {
  public:
    struct Drop {
        DropReason reason;
        std::size_t bytes; // how many bytes were dropped
    };
    struct Result {
        std::vector<Record> records;
        std::vector<Drop> drops;
    };

    // Feeds `data`; returns what it completed.
    Result feed(std::string_view data);

  private:
    void finish(Result& out);

    enum class State { idle, body, skipping };
    State state_ = State::idle;
    std::string body_;        // the bytes after STX
    std::size_t dropped_ = 0; // bytes of the piece being skipped
};

} // namespace pmslink
