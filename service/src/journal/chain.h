// The journal as a hash chain: entries are only ever appended, and each
// carries the SHA-256 of its own content and of the entry before it, so a
// changed, deleted or reordered entry breaks the chain where it happened.
//
// A card operation is two entries: its beginning (written before the card
// is touched) and its end (what became of it), which names the beginning in
// `op`. An event that is over at once (a refusal, a locked name) is one
// entry. Every entry's `op` is the id of its operation's first entry, so an
// entry that begins an operation has op == id.
//
// The bytes hashed (canonical_bytes) are, for the entry with hash H:
//
//   H = lowercase hex of SHA-256( field("prev", P) field("id", id)
//                                 field("op", op) field("time", time)
//                                 field(c, value) for each column c of
//                                 chain_columns() in order whose value is
//                                 not null )
//   field(name, v) = name ":" decimal byte length of v ":" v "\n"
//
// where P is the previous entry's hash (64 "0"s before the first entry, or
// the anchor's hash after old entries were dropped), integers are written in
// decimal (a '-' before negatives, no leading zeros) and texts as their UTF-8
// bytes. An empty text is stored as null. A column added later is nullable
// and left out while null, so older entries keep their hashes.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace keycardd {

/// A journal that cannot be opened, read or written; what() says why.
class ChainError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// One entry. Everything but id, op, time and hash is optional.
struct ChainEntry {
    std::int64_t id = 0; ///< set by append: one more than the entry before
    std::int64_t op = 0; ///< the operation's first entry; 0 on append: this one
    std::string time;    ///< set by append: UTC "YYYY-MM-DDTHH:MM:SSZ"
    std::optional<std::string>
        event; ///< "begin", "complete", "unknown", "withdrawn", "refused", "locked", "pruned"
    std::optional<std::string> operator_name; ///< the operator, "service" or "pms"
    std::optional<std::string> client;        ///< the peer address
    std::optional<std::string> workstation;   ///< X-Workstation, or the PMS record's WS
    std::optional<std::string> user;          ///< the PMS record's user field
    std::optional<std::string> reader;
    std::optional<std::string> operation; ///< "write-key", "read-key", "login", ...
    std::optional<std::string> card;      ///< "em4150", "t5557", "sle4442"
    std::optional<std::string> card_uid;
    std::optional<std::int64_t> room;
    std::optional<std::string> valid_from; ///< "YYYY-MM-DDTHH:MM"
    std::optional<std::string> valid_to;
    std::optional<std::string> record; ///< the key record's 48 hex digits
    std::optional<std::int64_t> result;
    std::optional<std::string> meaning;
    std::optional<std::int64_t> verified;   ///< 1 or 0
    std::optional<std::int64_t> anchor_id;  ///< "pruned": the last entry dropped
    std::optional<std::string> anchor_hash; ///< "pruned": its hash
    std::optional<std::string> room_number; ///< the hotel's room number ("1205")
    std::optional<std::string> reservation; ///< the PMS's reservation number
    std::string hash;                       ///< set by append
};

/// A column of the table past id, op and time, in the order it is hashed.
struct ChainColumn {
    const char* name;
    std::optional<std::string> ChainEntry::*text = nullptr;
    std::optional<std::int64_t> ChainEntry::*integer = nullptr;
};

/// The columns, in hashing order.
std::span<const ChainColumn> chain_columns();

/// The bytes hashed for `e` after an entry whose hash is `prev`.
std::string canonical_bytes(const ChainEntry& e, const std::string& prev);

/// SHA-256 of canonical_bytes(e, prev), as 64 lowercase hexadecimal digits.
std::string chain_hash(const ChainEntry& e, const std::string& prev);

/// The hash before the first entry: 64 "0"s.
extern const std::string kChainGenesis;

/// `t` as the journal writes times: UTC "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_time_text(std::chrono::system_clock::time_point t);

/// One operation as the API shows it: its first entry and the newest entry
/// that ends it, if any.
struct ChainOperation {
    ChainEntry begin;
    std::optional<ChainEntry> end;
};

/// A lookup: every filter given must hold; newest first.
struct ChainQuery {
    std::optional<std::int64_t> room = {};
    std::optional<std::string> room_number = {};
    std::optional<std::string> card_uid = {};
    std::optional<std::string> operator_name = {};
    std::optional<std::string> from = {};    ///< operations begun at or after this UTC time
    std::optional<std::string> to = {};      ///< ...and at or before this one
    std::optional<std::int64_t> before = {}; ///< only operations whose first entry's id is lower
    int limit = 50;                          ///< 1 to kChainMaxLimit
};
inline constexpr int kChainMaxLimit = 1000;

/// What the verify walk found.
struct ChainReport {
    bool holds = false;
    std::int64_t entries = 0;   ///< entries checked
    std::string head;           ///< the hash of the last entry checked
    std::int64_t anchor = 0;    ///< the last dropped entry (0: none dropped)
    std::int64_t bad_entry = 0; ///< the first entry that fails (0: none)
    std::string problem;        ///< a sentence naming it
};

/// The clock the journal stamps entries with.
using ChainClock = std::function<std::chrono::system_clock::time_point()>;

class JournalChain {
  public:
    /// Opens or creates the journal at `path`. Operations an earlier run
    /// left begun are ended with an "unknown" entry. Throws ChainError.
    explicit JournalChain(const std::filesystem::path& path,
                          ChainClock clock = std::chrono::system_clock::now);
    ~JournalChain();
    JournalChain(const JournalChain&) = delete;
    JournalChain& operator=(const JournalChain&) = delete;

    /// Appends `e` (its id, time and hash are set; op 0 means the entry
    /// begins an operation) and returns it as stored. Safe against other
    /// processes appending to the same file. Throws ChainError.
    ChainEntry append(ChainEntry e);

    /// Appends whole operations in one transaction, each with the times it
    /// carries (a journal kept in another form moving into the chain):
    /// `next` fills an operation's first entry and, when it ended, its end,
    /// and returns false when there are no more. `then`, when given, is SQL
    /// run in the same transaction (retiring the old form). Returns how many.
    /// Throws ChainError, appending nothing.
    std::int64_t
    import(const std::function<bool(ChainEntry& begin, std::optional<ChainEntry>& end)>& next,
           const std::string& then = {});

    /// The operations matching `q`, newest first. Throws ChainError.
    std::vector<ChainOperation> operations(const ChainQuery& q) const;

    /// Entry `id`, or nothing. Throws ChainError.
    std::optional<ChainEntry> entry(std::int64_t id) const;

    /// The operation whose first entry is `id`, or nothing. Throws ChainError.
    std::optional<ChainOperation> operation(std::int64_t id) const;

    /// How many operations the opening found begun and ended as unknown.
    int recovered_unknown() const { return recovered_; }

    /// Exports then drops the entries older than `keep_days` days, keeping
    /// the whole operations of any entry kept. The export (jsonl) goes to
    /// `export_file`, written and flushed to disk before anything is dropped;
    /// the last dropped entry becomes the anchor the chain verifies from, and
    /// a "pruned" entry records it. Returns how many entries were dropped.
    /// Throws ChainError.
    std::int64_t prune(int keep_days, const std::filesystem::path& export_file);

  private:
    struct Close {
        void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
    };
    ChainEntry append_locked(ChainEntry e);

    mutable std::mutex mutex_;
    std::unique_ptr<sqlite3, Close> db_;
    ChainClock clock_;
    int recovered_ = 0;
};

/// Walks the chain of the journal at `path` from its anchor to its newest
/// entry, on a connection of its own (a running service may keep writing).
/// `progress`, when given, is called every 100,000 entries. Throws
/// ChainError when the file cannot be read.
ChainReport verify_chain(const std::filesystem::path& path,
                         const std::function<void(std::int64_t)>& progress = {});

/// Export formats.
enum class ExportFormat { jsonl, csv };

/// Writes the entries of the journal at `path` begun within [from, to]
/// (UTC times; either may be absent) to `out`, oldest first, each with its
/// `prev` and `hash`. Returns how many. Throws ChainError.
std::int64_t export_chain(const std::filesystem::path& path, std::ostream& out, ExportFormat format,
                          const std::optional<std::string>& from = {},
                          const std::optional<std::string>& to = {});

/// Checks an export (jsonl or csv, as export_chain writes them): every
/// entry's hash over its content and `prev`, and each `prev` against the
/// entry before. `entries` and `head` describe what was checked.
ChainReport verify_export(std::istream& in, ExportFormat format);

} // namespace keycardd
