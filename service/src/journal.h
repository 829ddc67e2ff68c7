// The journal: one SQLite row per card operation, the record a hotel needs
// when a key is disputed. A row is written as pending before the card is
// touched and finished after, so a crash leaves rows whose outcome is
// unknown, never a silent gap. Write-ahead log, synchronous FULL: a finished
// row survives a power cut. The journal holds no password, seed or token.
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
    std::string workstation; ///< the X-Workstation header; empty when none was sent
    std::string reader;      ///< the reader's configured name
    std::string operation;   ///< "write-key", "read-key", or a module's own word
    std::string card;        ///< "em4150", "t5557", "sle4442"
    std::optional<int> room; ///< the key's room, when known
    std::string valid_from;  ///< "YYYY-MM-DDTHH:MM", when known
    std::string valid_to;
    std::string record;      ///< the 48 hex digits to be written (checksum included), when known
    std::string room_number; ///< the hotel's room number ("1205"), when known
    std::string reservation; ///< the PMS's reservation number, for its requests
};

/// How a row ends.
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

/// One row as the API shows it.
struct JournalEntry {
    std::int64_t id = 0;
    std::string time; ///< when the operation began, UTC "YYYY-MM-DDTHH:MM:SSZ"
    std::string client;
    std::string workstation;
    std::string reader;
    std::string operation;
    std::string card;
    /// "pending", "complete", "withdrawn", "unanswered", or "unknown" (the
    /// service stopped mid-way: the record and card of the row say what may
    /// have been written)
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

class Journal {
  public:
    /// Opens or creates the journal at `path` (and its folder). One process
    /// at a time uses a journal: it holds the lock file `path` + ".lock", and
    /// a second one is refused. Rows left pending by an earlier run become
    /// "unknown". Throws JournalError.
    explicit Journal(const std::filesystem::path& path);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    /// Writes a pending row and returns its id. Throws JournalError: then the
    /// card must not be touched.
    std::int64_t begin(const JournalStart& start);

    /// Completes row `id` with `finish` (its outcome says how). Throws
    /// JournalError (the row stays pending).
    void finish(std::int64_t id, const JournalFinish& finish);

    /// Marks pending row `id` unknown: the operation was handed to another
    /// machine whose answer is lost for now. Returns false when the row is
    /// not pending. Throws JournalError.
    bool mark_unknown(std::int64_t id);

    /// Completes unknown row `id` with an answer that came late (a desk's
    /// result after its link failed); `finish.meaning` should say so.
    /// Returns false when the row is not unknown. Throws JournalError.
    bool finish_late(std::int64_t id, const JournalFinish& finish);

    /// Up to `limit` rows (1 to kJournalMaxLimit), newest first, with ids
    /// below `before` when given, of room `room_number` when it is not empty.
    /// Throws JournalError.
    std::vector<JournalEntry> entries(int limit, std::optional<std::int64_t> before = {},
                                      const std::string& room_number = {}) const;

    /// One row, or nothing. Throws JournalError.
    std::optional<JournalEntry> entry(std::int64_t id) const;

    /// Marks the complete row `id` "unanswered": the operation ran, but its
    /// answer never reached the caller (a PMS link that dropped). Throws
    /// JournalError.
    void mark_unanswered(std::int64_t id);

    /// How many rows the opening found pending and marked unknown.
    int recovered_unknown() const { return recovered_; }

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
    mutable std::mutex mutex_;
    std::unique_ptr<platform::FileLock> lock_;
    std::unique_ptr<sqlite3, Close> db_;
    int recovered_ = 0;
};

/// The current time as the journal writes it (UTC "YYYY-MM-DDTHH:MM:SSZ").
std::string journal_time_now();

} // namespace keycardd
