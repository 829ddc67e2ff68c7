/*
 * Turns the service's card operations into entries of a JournalChain and turns them back into one
 * JournalEntry per operation. begin appends a first entry built from JournalStart; finish,
 * mark_unknown, finish_late and mark_unanswered append later entries whose op is that first
 * entry's id, and entries and entry fold each beginning with its newest end. The constructor takes
 * the lock file before opening the chain, then opens a second SQLite connection on the same file
 * for the per-door card serial table and moves any earlier `journal` table into the chain. Every
 * ChainError is rethrown as JournalError, so callers handle one exception type.
 */
#include "journal.h"

#include <ctime>

#include "journal/chain.h"
#include "platform/system.h"

namespace keycardd {

namespace {

// Each door's card serial number: state the PMS link keeps, not a record of
// what happened, so it is updated in place.
const char* const kSerialSchema = R"sql(
CREATE TABLE IF NOT EXISTS pms_room_serial (
    room        TEXT PRIMARY KEY,
    card_serial INTEGER NOT NULL,
    updated     TEXT NOT NULL
);
)sql";

// Deleter for prepared statements, so a Statement is finalized on every way out of a helper,
// including the throws from fail.
struct Finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// Joins what failed with SQLite's own error text for the handle; a null handle is reported as out
// of memory instead of being passed to sqlite3_errmsg.
[[noreturn]] void fail(sqlite3* db, const std::string& what) {
    throw JournalError("journal: " + what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// A failed prepare throws, so callers get a usable Statement and do not check it themselves.
Statement prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) fail(db, "cannot prepare");
    return Statement(s);
}

void exec(sqlite3* db, const char* sql, const std::string& what) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, what);
}

// SQLITE_TRANSIENT makes SQLite copy the bytes at bind time, so the string may be a temporary such
// as the journal_time_now() result bound in store_card_serial, whose storage ends before the step.
void bind_text(sqlite3_stmt* s, int i, const std::string& text) {
    sqlite3_bind_text(s, i, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Empty text becomes an absent value, so the chain stores NULL rather than an empty string; for
// example an empty workstation in JournalStart leaves the entry's workstation column null, and an
// empty filter field means "any".
std::optional<std::string> text_or_null(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<std::int64_t> int_or_null(const std::optional<int>& v) {
    if (!v) return std::nullopt;
    return *v;
}

// Narrows the chain's 64-bit integers back to the int the API uses for room and result.
std::optional<int> as_int(const std::optional<std::int64_t>& v) {
    if (!v) return std::nullopt;
    return static_cast<int>(*v);
}

// Copies the start into an entry whose event is "begin", with empty strings made absent. id, time
// and hash are left for the chain's insert to assign.
ChainEntry begin_entry(const JournalStart& s) {
    ChainEntry e;
    e.event = "begin";
    e.operator_name = text_or_null(s.operator_name);
    e.client = text_or_null(s.client);
    e.workstation = text_or_null(s.workstation);
    e.user = text_or_null(s.user);
    e.reader = text_or_null(s.reader);
    e.operation = text_or_null(s.operation);
    e.card = text_or_null(s.card);
    e.room = int_or_null(s.room);
    e.valid_from = text_or_null(s.valid_from);
    e.valid_to = text_or_null(s.valid_to);
    e.record = text_or_null(s.record);
    e.room_number = text_or_null(s.room_number);
    e.reservation = text_or_null(s.reservation);
    return e;
}

// The API's one entry per operation: what the beginning said, with what
// the end found (a read's room and dates) in place of what was not known.
JournalEntry to_entry(const ChainOperation& o) {
    // end is null while the operation has no end entry. latest takes the end's value only where
    // the end has one, so a read's end supplies the room and dates it found, while a write's end,
    // which end_entry leaves unset where it equals the beginning, shows the beginning's values.
    const ChainEntry& b = o.begin;
    const ChainEntry* end = o.end ? &*o.end : nullptr;
    const auto text = [](const std::optional<std::string>& v) { return v.value_or(""); };
    const auto latest = [&](auto member) {
        return end && (end->*member) ? end->*member : b.*member;
    };
    JournalEntry j;
    j.id = b.id;
    j.time = b.time;
    j.operator_name = text(b.operator_name);
    j.client = text(b.client);
    j.workstation = text(b.workstation);
    j.user = text(b.user);
    j.reader = text(b.reader);
    j.operation = text(b.operation);
    j.card = text(b.card);
    const std::string first = text(b.event);
    // With an end, its event is the outcome; without one, an open "begin" reads "pending" and a
    // one-entry note shows its own event word, e.g. "refused".
    j.outcome = end ? text(end->event) : first == "begin" ? "pending" : first;
    j.card_uid = text(latest(&ChainEntry::card_uid));
    j.room = as_int(latest(&ChainEntry::room));
    j.valid_from = text(latest(&ChainEntry::valid_from));
    j.valid_to = text(latest(&ChainEntry::valid_to));
    j.record = text(latest(&ChainEntry::record));
    // result, meaning and verified come from the end alone when there is one, not through latest,
    // so an end without a result shows none rather than anything the beginning held.
    j.result = as_int(end ? end->result : b.result);
    j.meaning = text(end ? end->meaning : b.meaning);
    // verified is stored as an integer: any nonzero value reads true, and an absent one leaves
    // j.verified empty.
    if (const auto v = end ? end->verified : b.verified) j.verified = *v != 0;
    j.room_number = text(latest(&ChainEntry::room_number));
    // reservation is taken from the beginning only; end_entry does not set it.
    j.reservation = text(b.reservation);
    return j;
}

// A journal written before the chain kept one row per operation in the
// table `journal`, updated when the operation ended. Its rows move into the
// chain with their own times, and the table is kept as `journal_imported`.
void import_rows(sqlite3* db, JournalChain& chain) {
    // Without a `journal` table there is nothing to import, and the function returns before any
    // write.
    auto exists = prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND "
                              "name = 'journal'");
    if (sqlite3_step(exists.get()) != SQLITE_ROW) return;
    // room_number and reservation came later; an older table lacks them.
    auto has = prepare(db, "SELECT count(*) FROM pragma_table_info('journal') "
                           "WHERE name IN ('room_number', 'reservation')");
    // Both newer columns must exist (a count of 2) for the longer select; with one or none the
    // shorter select is used and room_number and reservation stay unset.
    sqlite3_step(has.get());
    const bool rooms = sqlite3_column_int(has.get(), 0) == 2;
    has.reset();
    // The column positions read below follow this select list: 0 time through 15 finished, then 16
    // room_number and 17 reservation in the longer form only.
    auto rows = prepare(db, rooms ? "SELECT time, client, workstation, reader, operation, card, "
                                    "outcome, card_uid, room, valid_from, valid_to, record, "
                                    "result, meaning, verified, finished, room_number, "
                                    "reservation FROM journal ORDER BY id"
                                  : "SELECT time, client, workstation, reader, operation, card, "
                                    "outcome, card_uid, room, valid_from, valid_to, record, "
                                    "result, meaning, verified, finished FROM journal ORDER BY id");
    // Empty text counts as NULL here, as text_or_null does for new entries.
    const auto text = [&](int i) -> std::optional<std::string> {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(rows.get(), i));
        if (p == nullptr || *p == '\0') return std::nullopt;
        return std::string(p);
    };
    const auto integer = [&](int i) -> std::optional<std::int64_t> {
        if (sqlite3_column_type(rows.get(), i) == SQLITE_NULL) return std::nullopt;
        return sqlite3_column_int64(rows.get(), i);
    };
    // import calls the callback until it returns false and runs the rename in the same
    // transaction, so a failure anywhere rolls back every appended row and the rename, leaving the
    // old table to be imported again at the next start.
    try {
        chain.import(
            [&](ChainEntry& b, std::optional<ChainEntry>& end) {
                const int rc = sqlite3_step(rows.get());
                if (rc == SQLITE_DONE) return false;
                // A step error throws out of the callback, unwinding import's transaction.
                if (rc != SQLITE_ROW) fail(db, "cannot read the earlier journal");
                b.time = text(0).value_or("");
                b.client = text(1);
                // Before operators, every caller was the one token's holder.
                b.operator_name = b.client && b.client->rfind("PMS ", 0) == 0 ? "pms" : "service";
                b.workstation = text(2);
                b.reader = text(3);
                b.operation = text(4);
                b.card = text(5);
                b.event = "begin";
                b.room = integer(8);
                b.valid_from = text(9);
                b.valid_to = text(10);
                b.record = text(11);
                if (rooms) {
                    b.room_number = text(16);
                    b.reservation = text(17);
                }
                // A row without an outcome, or one still "pending", ends as "unknown", so each
                // imported row gets both a beginning and an end entry and none is left open.
                const std::string outcome = text(6).value_or("unknown");
                end = ChainEntry{};
                // A row with no finish time takes its start time for the end.
                end->time = text(15).value_or(b.time);
                end->event = outcome == "pending" ? "unknown" : outcome;
                end->operator_name = b.operator_name;
                end->card_uid = text(7);
                end->result = integer(12);
                end->meaning = text(13);
                end->verified = integer(14);
                return true;
            },
            "ALTER TABLE journal RENAME TO journal_imported");
    } catch (const ChainError& e) {
        throw JournalError(e.what());
    }
}

} // namespace

// Uses the chain's formatter, so the serial table's times and the chain's entries share one text
// form.
std::string journal_time_now() {
    return utc_time_text(std::chrono::system_clock::now());
}

// The folder is created first so the lock file and the database can be created inside it; a
// failure here throws before any lock is taken.
Journal::Journal(const std::filesystem::path& path) {
    std::error_code ec;
    if (path.has_parent_path() && !std::filesystem::exists(path.parent_path(), ec)) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec)
            throw JournalError("journal: cannot create the folder of " + path.string() + ": " +
                               ec.message());
    }
    // Another service on this journal would take its pending operations for
    // ones an earlier run left behind: the lock comes before the chain opens.
    std::filesystem::path lock_path = path;
    lock_path += ".lock";
    lock_ = std::make_unique<platform::FileLock>(lock_path);
    if (!lock_->held())
        throw JournalError("journal " + path.string() + " is in use by another keycardd (" +
                           lock_->error() + ")");
    try {
        // Opening the chain ends the operations an earlier run left pending; their count is what
        // recovered_unknown returns.
        chain_ = std::make_unique<JournalChain>(path);
    } catch (const ChainError& e) {
        throw JournalError(e.what());
    }
    sqlite3* db = nullptr;
    // SQLite takes UTF-8 names on every platform.
    const std::u8string name = path.u8string();
    // A second connection to the same file, used only for pms_room_serial; card_serial and
    // store_card_serial also serialize its use with mutex_.
    const int rc = sqlite3_open_v2(
        reinterpret_cast<const char*>(name.c_str()), &db,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    // db_ owns the handle before the result is checked, so a handle returned with an error is
    // still closed when fail throws out of the constructor.
    db_.reset(db);
    if (rc != SQLITE_OK) fail(db, "cannot open " + path.string());
    // Waits up to 5 seconds when the chain's connection holds the write lock, instead of failing
    // at once as busy.
    sqlite3_busy_timeout(db, 5000);
    // Full sync makes a committed serial number reach the disk before store_card_serial returns,
    // as its durability promise needs.
    exec(db, "PRAGMA synchronous=FULL", "cannot set synchronous writes");
    exec(db, kSerialSchema, "cannot create the journal tables in " + path.string());
    // The import runs after the chain's own recovery; every imported row carries an end entry, so
    // none of them adds to recovered_unknown.
    import_rows(db, *chain_);
}

Journal::~Journal() = default;

int Journal::recovered_unknown() const {
    return chain_->recovered_unknown();
}

// days count back from the chain's clock; the entries dropped are exported first, and ChainError
// becomes JournalError as in every method here.
std::int64_t Journal::drop_older_than(int days, const std::filesystem::path& export_file) {
    try {
        return chain_->prune(days, export_file);
    } catch (const ChainError& e) {
        throw JournalError(e.what());
    }
}

// The returned id is the first entry's id, which is also its op; finish and the other end calls
// take it.
std::int64_t Journal::begin(const JournalStart& start) {
    try {
        return chain_->append(begin_entry(start)).id;
    } catch (const ChainError& e) {
        throw JournalError(e.what());
    }
}

namespace {

// The entry that ends operation `o` with `f`.
ChainEntry end_entry(const ChainOperation& o, const JournalFinish& f) {
    // end.op ties the end to the beginning; the chain gives the end its own id, time and hash.
    ChainEntry end;
    end.op = o.begin.id;
    // Any outcome other than withdrawn is written as "complete".
    end.event = f.outcome == FinishOutcome::withdrawn ? "withdrawn" : "complete";
    end.operator_name = o.begin.operator_name;
    end.result = int_or_null(f.result);
    end.meaning = text_or_null(f.meaning);
    end.card_uid = text_or_null(f.card_uid);
    if (f.verified) end.verified = *f.verified ? 1 : 0;
    // What a read found; a write's end does not repeat what it wrote.
    if (f.room != o.begin.room) end.room = int_or_null(f.room);
    if (text_or_null(f.valid_from) != o.begin.valid_from)
        end.valid_from = text_or_null(f.valid_from);
    if (text_or_null(f.valid_to) != o.begin.valid_to) end.valid_to = text_or_null(f.valid_to);
    if (text_or_null(f.record) != o.begin.record) end.record = text_or_null(f.record);
    if (text_or_null(f.room_number) != o.begin.room_number)
        end.room_number = text_or_null(f.room_number);
    return end;
}

// Pending means the operation exists, has no end entry, and its first entry's event is "begin";
// notes, whose first entry carries "refused" or "locked", do not count.
bool pending(const std::optional<ChainOperation>& o) {
    return o && !o->end && o->begin.event == "begin";
}

} // namespace

void Journal::finish(std::int64_t id, const JournalFinish& f) {
    try {
        const auto o = chain_->operation(id);
        // The JournalError thrown here is not a ChainError, so it passes the catch below
        // unchanged.
        if (!pending(o))
            throw JournalError("journal: operation " + std::to_string(id) + " is not pending");
        chain_->append(end_entry(*o, f));
    } catch (const ChainError& e) {
        throw JournalError(e.what());
    }
}

// The end carries no result; finish_late accepts only an operation whose newest end is this
// "unknown" one.
bool Journal::mark_unknown(std::int64_t id) {
    try {
        const auto o = chain_->operation(id);
        if (!pending(o)) return false;
        ChainEntry end;
        end.op = id;
        end.event = "unknown";
        end.operator_name = o->begin.operator_name;
        end.meaning = "handed to another machine whose answer is lost for now";
        chain_->append(end);
        return true;
    } catch (const ChainError& e) {
        throw JournalError(e.what());
    }
}

bool Journal::finish_late(std::int64_t id, const JournalFinish& f) {
    try {
        // The late answer is an end of its own after the unknown one; the
        // operation shows its newest end.
        const auto o = chain_->operation(id);
        // Only a newest end of "unknown" qualifies; once finish_late has appended a "complete" or
        // "withdrawn" end, another late answer returns false.
        if (!o || !o->end || o->end->event != "unknown") return false;
        // end_entry compares the answer with the beginning, not with the unknown end, so what a
        // read found is still recorded.
        chain_->append(end_entry(*o, f));
        return true;
    } catch (const ChainError& e) {
        throw JournalError(e.what());
    }
}

void Journal::mark_unanswered(std::int64_t id) {
    try {
        const auto o = chain_->operation(id);
        // The newest end must be "complete"; a "withdrawn", "unknown" or earlier "unanswered" end
        // throws.
        if (!o || !o->end || o->end->event != "complete")
            throw JournalError("journal: operation " + std::to_string(id) + " is not complete");
        // The end again, as unanswered: what the card came to stays in view.
        ChainEntry again = *o->end;
        // The copy keeps the end's op, result, meaning and card values; insert gives it a new id,
        // time and hash, and as the newest end it sets the outcome.
        again.event = "unanswered";
        chain_->append(again);
    } catch (const ChainError& e) {
        throw JournalError(e.what());
    }
}

std::int64_t Journal::note(const std::string& outcome, const JournalStart& who,
                           const std::string& meaning) {
    // A one-entry operation: its first entry points at itself and carries the outcome word as its
    // event, so to_entry shows that word and pending() rejects it.
    ChainEntry e = begin_entry(who);
    e.event = outcome;
    e.meaning = text_or_null(meaning);
    try {
        return chain_->append(e).id;
    } catch (const ChainError& e) {
        throw JournalError(e.what());
    }
}

std::vector<JournalEntry> Journal::entries(int limit, std::optional<std::int64_t> before,
                                           const std::string& room_number) const {
    // Only room_number, before and limit are set; the filter's other fields keep their defaults,
    // which match anything.
    return entries(JournalFilter{.room_number = room_number, .before = before, .limit = limit});
}

std::vector<JournalEntry> Journal::entries(const JournalFilter& f) const {
    ChainQuery q;
    q.room = int_or_null(f.room);
    q.room_number = text_or_null(f.room_number);
    q.card_uid = text_or_null(f.card_uid);
    q.operator_name = text_or_null(f.operator_name);
    q.from = text_or_null(f.from);
    q.to = text_or_null(f.to);
    q.before = f.before;
    // Out-of-range limits are clamped: 0 becomes 1 and 5000 becomes kJournalMaxLimit (1000).
    q.limit = std::clamp(f.limit, 1, kJournalMaxLimit);
    std::vector<JournalEntry> found;
    try {
        for (const auto& o : chain_->operations(q))
            found.push_back(to_entry(o));
    } catch (const ChainError& e) {
        throw JournalError(e.what());
    }
    return found;
}

std::optional<JournalEntry> Journal::entry(std::int64_t id) const {
    try {
        // The id must be an operation's first entry; an end entry's id yields nothing.
        if (auto o = chain_->operation(id)) return to_entry(*o);
    } catch (const ChainError& e) {
        throw JournalError(e.what());
    }
    return std::nullopt;
}

int Journal::card_serial(const std::string& door) const {
    // mutex_ guards db_; the chain has its own lock and is not involved here.
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    auto s = prepare(db, "SELECT card_serial FROM pms_room_serial WHERE room = ?");
    bind_text(s.get(), 1, door);
    const int rc = sqlite3_step(s.get());
    // A door with no row yields 0.
    if (rc == SQLITE_ROW) return sqlite3_column_int(s.get(), 0);
    if (rc != SQLITE_DONE) fail(db, "cannot read the card serial number of door " + door);
    return 0;
}

void Journal::store_card_serial(const std::string& door, int serial) {
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    // An upsert: the first store for a door inserts its row, later ones replace its serial and
    // updated time.
    auto s = prepare(db, "INSERT INTO pms_room_serial (room, card_serial, updated) VALUES (?, ?, ?)"
                         " ON CONFLICT(room) DO UPDATE SET card_serial = excluded.card_serial,"
                         " updated = excluded.updated");
    bind_text(s.get(), 1, door);
    sqlite3_bind_int(s.get(), 2, serial);
    bind_text(s.get(), 3, journal_time_now());
    if (sqlite3_step(s.get()) != SQLITE_DONE)
        fail(db, "cannot store the card serial number of door " + door);
}

} // namespace keycardd
