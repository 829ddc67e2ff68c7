// The journal: the record a hotel needs when a key is disputed, one entry
// per card operation as the API shows it. Underneath it is a hash chain
// (journal/chain.h): an operation's beginning is appended before the card is
// touched and its end after, nothing stored is ever changed, and a crash
// leaves operations whose outcome is unknown, never a silent gap.
// Write-ahead log, synchronous FULL: an entry survives a power cut. The
// journal holds no password, seed or token.
//
// Beside the rows it keeps each door's card serial number (byte 7 of the
// keys issued for it), so a new key can supersede the door's older cards.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace keycardd {

namespace platform {
class FileLock;
}

/// A journal that cannot be opened, read or written; what() says why.
class JournalError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// What is known before the card is touched.
struct JournalStart {
    std::string client;      ///< the peer address ("127.0.0.1")
    std::string workstation; ///< X-Workstation, or the PMS record's; empty when none was sent
    std::string reader;      ///< the reader's configured name
    std::string operation;   ///< "write-key", "read-key", or a module's own word
    std::string card;        ///< "em4150", "t5557", "sle4442"
    std::optional<int> room; ///< the key's room, when known
    std::string valid_from;  ///< "YYYY-MM-DDTHH:MM", when known
    std::string valid_to;
    std::string record;      ///< the 48 hex digits to be written (checksum included), when known
    std::string room_number; ///< the hotel's room number ("1205"), when known
    std::string reservation; ///< the PMS's reservation number, for its requests
    std::string operator_name = {}; ///< who asked: an operator, "service" or "pms"
    std::string user = {};          ///< the PMS record's user field; empty when none
};

/// How an operation ends.
enum class FinishOutcome {
    complete,  ///< the operation ran
    withdrawn, ///< its caller left before the card was touched; no card was
};

/// What the operation came to.
struct JournalFinish {
    /// The library's result code (0: success); none when the card was never
    /// tried (a wait for it cancelled).
    std::optional<int> result = 0;
    std::string meaning; ///< its meaning in words
    std::string card_uid;
    std::optional<bool> verified; ///< for writes: read back and compared
    // A read fills in what it found on the card:
    std::optional<int> room;
    std::string valid_from;
    std::string valid_to;
    std::string record;
    std::string room_number;
    FinishOutcome outcome = FinishOutcome::complete;
};

/// One operation as the API shows it.
struct JournalEntry {
    std::int64_t id = 0; ///< the id of the operation's first entry
    std::string time;    ///< when the operation began, UTC "YYYY-MM-DDTHH:MM:SSZ"
    std::string operator_name;
    std::string client;
    std::string workstation;
    std::string user;
    std::string reader;
    std::string operation;
    std::string card;
    /// "pending", "complete", "withdrawn", "unanswered", "unknown" (the
    /// service stopped mid-way: the record and card say what may have been
    /// written), or the word of an event that is over at once ("refused",
    /// "locked")
    std::string outcome;
    std::string card_uid;
    std::optional<int> room;
    std::string valid_from;
    std::string valid_to;
    std::string record;
    std::optional<int> result; ///< null unless complete
    std::string meaning;
    std::optional<bool> verified;
    std::string room_number; ///< the hotel's room number; empty when unknown
    std::string reservation; ///< the PMS's reservation number; empty unless sent
};

/// Bounds of one query.
inline constexpr int kJournalMaxLimit = 1000;

/// A lookup: every filter given must hold. Newest first.
struct JournalFilter {
    std::optional<int> room = {};
    std::string room_number = {};   ///< the hotel's room number; empty: any
    std::string card_uid = {};      ///< empty: any
    std::string operator_name = {}; ///< empty: any
    std::string from = {};          ///< UTC "YYYY-MM-DDTHH:MM:SSZ"; empty: no bound
    std::string to = {};
    std::optional<std::int64_t> before = {}; ///< operations with lower ids only
    int limit = 50;                          ///< 1 to kJournalMaxLimit
};

class JournalChain;

class Journal {
  public:
    /// Opens or creates the journal at `path` (and its folder). One process
    /// at a time uses a journal: it holds the lock file `path` + ".lock", and
    /// a second one is refused. Operations left pending by an earlier run end
    /// as "unknown". Throws JournalError.
    explicit Journal(const std::filesystem::path& path);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    /// Begins an operation and returns its id. Throws JournalError: then the
    /// card must not be touched.
    std::int64_t begin(const JournalStart& start);

    /// Ends operation `id` as `finish.outcome` says. Throws JournalError (the
    /// operation stays pending), also when `id` is not a pending operation.
    void finish(std::int64_t id, const JournalFinish& finish);

    /// Records an event that is over at once (`outcome` "refused", "locked"):
    /// who, what and why, with no card touched. Returns its id. Throws
    /// JournalError.
    std::int64_t note(const std::string& outcome, const JournalStart& who,
                      const std::string& meaning);

    /// Ends pending operation `id` as unknown: it was handed to another
    /// machine whose answer is lost for now. Returns false when it is not
    /// pending. Throws JournalError.
    bool mark_unknown(std::int64_t id);

    /// Ends unknown operation `id` with an answer that came late (a desk's
    /// result after its link failed), as an entry of its own after the
    /// unknown one; `finish.meaning` should say so. Returns false when the
    /// operation is not unknown. Throws JournalError.
    bool finish_late(std::int64_t id, const JournalFinish& finish);

    /// Up to `limit` operations (1 to kJournalMaxLimit), newest first, with
    /// ids below `before` when given, of room `room_number` when it is not
    /// empty. Throws JournalError.
    std::vector<JournalEntry> entries(int limit, std::optional<std::int64_t> before = {},
                                      const std::string& room_number = {}) const;

    /// The operations matching `filter`, newest first. Throws JournalError.
    std::vector<JournalEntry> entries(const JournalFilter& filter) const;

    /// One operation, or nothing. Throws JournalError.
    std::optional<JournalEntry> entry(std::int64_t id) const;

    /// Records that the complete operation `id` ran but its answer never
    /// reached the caller (a PMS link that dropped): its outcome reads
    /// "unanswered". Throws JournalError.
    void mark_unanswered(std::int64_t id);

    /// How many operations the opening found pending and ended as unknown.
    int recovered_unknown() const;

    /// Exports the entries older than `days` days to `export_file` (jsonl)
    /// and drops them; the chain then verifies from the anchor this records.
    /// Returns how many were dropped. Throws JournalError.
    std::int64_t drop_older_than(int days, const std::filesystem::path& export_file);

    /// The card serial number last stored for `door` ("area/floor/room"), 0
    /// when none was. Throws JournalError.
    int card_serial(const std::string& door) const;

    /// Stores `serial` as the card serial number of `door`, durably: a number
    /// stored before a card is written survives a crash. Throws JournalError.
    void store_card_serial(const std::string& door, int serial);

  private:
    struct Close {
        void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
    };
    std::unique_ptr<platform::FileLock> lock_; ///< held until the chain closes
    std::unique_ptr<JournalChain> chain_;
    mutable std::mutex mutex_; ///< for db_, the card serial numbers
    std::unique_ptr<sqlite3, Close> db_;
};

/// The current time as the journal writes it (UTC "YYYY-MM-DDTHH:MM:SSZ").
std::string journal_time_now();

} // namespace keycardd
