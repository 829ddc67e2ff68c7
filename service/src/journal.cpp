#include "journal.h"

#include <ctime>

#include "platform/system.h"

namespace keycardd {

namespace {

const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS journal (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    time        TEXT NOT NULL,
    client      TEXT NOT NULL,
    workstation TEXT NOT NULL DEFAULT '',
    reader      TEXT NOT NULL,
    operation   TEXT NOT NULL,
    card        TEXT NOT NULL,
    outcome     TEXT NOT NULL
                CHECK (outcome IN ('pending', 'complete', 'unknown', 'withdrawn', 'unanswered')),
    card_uid    TEXT NOT NULL DEFAULT '',
    room        INTEGER,
    valid_from  TEXT NOT NULL DEFAULT '',
    valid_to    TEXT NOT NULL DEFAULT '',
    record      TEXT NOT NULL DEFAULT '',
    result      INTEGER,
    meaning     TEXT NOT NULL DEFAULT '',
    verified    INTEGER,
    finished    TEXT,
    room_number TEXT NOT NULL DEFAULT '',
    reservation TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS pms_room_serial (
    room        TEXT PRIMARY KEY,
    card_serial INTEGER NOT NULL,
    updated     TEXT NOT NULL
);
)sql";

struct Finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

[[noreturn]] void fail(sqlite3* db, const std::string& what) {
    throw JournalError("journal: " + what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

Statement prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) fail(db, "cannot prepare");
    return Statement(s);
}

void exec(sqlite3* db, const char* sql, const std::string& what) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, what);
}

void bind_text(sqlite3_stmt* s, int i, const std::string& text) {
    sqlite3_bind_text(s, i, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

template <class T> void bind_optional(sqlite3_stmt* s, int i, const std::optional<T>& v) {
    if (v)
        sqlite3_bind_int64(s, i, static_cast<sqlite3_int64>(*v));
    else
        sqlite3_bind_null(s, i);
}

std::string column_text(sqlite3_stmt* s, int i) {
    const auto* p = sqlite3_column_text(s, i);
    return p ? reinterpret_cast<const char*>(p) : "";
}

std::optional<int> column_int(sqlite3_stmt* s, int i) {
    if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int(s, i);
}

// Columns added since the first journals, with their definitions: an older
// journal gains them when it is opened.
const char* const kAddedColumns[][2] = {
    {"room_number", "TEXT NOT NULL DEFAULT ''"},
    {"reservation", "TEXT NOT NULL DEFAULT ''"},
};

void add_missing_columns(sqlite3* db) {
    for (const auto& [name, definition] : kAddedColumns) {
        auto s = prepare(db, "SELECT count(*) FROM pragma_table_info('journal') WHERE name = ?");
        bind_text(s.get(), 1, name);
        if (sqlite3_step(s.get()) != SQLITE_ROW) fail(db, "cannot read the journal's columns");
        if (sqlite3_column_int(s.get(), 0) != 0) continue;
        const std::string sql =
            std::string("ALTER TABLE journal ADD COLUMN ") + name + " " + definition;
        exec(db, sql.c_str(), std::string("cannot add the column ") + name);
    }
}

const char* const kColumns = "id, time, client, workstation, reader, operation, card, outcome, "
                             "card_uid, room, valid_from, valid_to, record, result, meaning, "
                             "verified, room_number, reservation";

JournalEntry read_row(sqlite3_stmt* s) {
    JournalEntry e;
    e.id = sqlite3_column_int64(s, 0);
    e.time = column_text(s, 1);
    e.client = column_text(s, 2);
    e.workstation = column_text(s, 3);
    e.reader = column_text(s, 4);
    e.operation = column_text(s, 5);
    e.card = column_text(s, 6);
    e.outcome = column_text(s, 7);
    e.card_uid = column_text(s, 8);
    e.room = column_int(s, 9);
    e.valid_from = column_text(s, 10);
    e.valid_to = column_text(s, 11);
    e.record = column_text(s, 12);
    e.result = column_int(s, 13);
    e.meaning = column_text(s, 14);
    if (auto v = column_int(s, 15)) e.verified = *v != 0;
    e.room_number = column_text(s, 16);
    e.reservation = column_text(s, 17);
    return e;
}

// Journals written before the outcomes 'withdrawn' and 'unanswered' existed
// refuse them by their CHECK: such a table is copied into one made by
// kSchema, in one transaction.
void widen_outcomes(sqlite3* db) {
    auto s = prepare(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'journal'");
    if (sqlite3_step(s.get()) != SQLITE_ROW) return;
    if (column_text(s.get(), 0).find("'unanswered'") != std::string::npos) return;
    s.reset();
    exec(db, "BEGIN IMMEDIATE; ALTER TABLE journal RENAME TO journal_narrow;",
         "cannot widen the journal's outcomes");
    try {
        exec(db, kSchema, "cannot widen the journal's outcomes");
        const std::string columns = std::string(kColumns) + ", finished";
        const std::string copy = "INSERT INTO journal (" + columns + ") SELECT " + columns +
                                 " FROM journal_narrow; DROP TABLE journal_narrow; COMMIT;";
        exec(db, copy.c_str(), "cannot widen the journal's outcomes");
    } catch (...) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

} // namespace

std::string journal_time_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &now);
#else
    gmtime_r(&now, &tm);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

Journal::Journal(const std::filesystem::path& path) {
    std::error_code ec;
    if (path.has_parent_path() && !std::filesystem::exists(path.parent_path(), ec)) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec)
            throw JournalError("journal: cannot create the folder of " + path.string() + ": " +
                               ec.message());
    }
    // Another service on this journal would take its pending rows for ones
    // an earlier run left behind.
    std::filesystem::path lock_path = path;
    lock_path += ".lock";
    lock_ = std::make_unique<platform::FileLock>(lock_path);
    if (!lock_->held())
        throw JournalError("journal " + path.string() + " is in use by another keycardd (" +
                           lock_->error() + ")");
    sqlite3* db = nullptr;
    // SQLite takes UTF-8 names on every platform.
    const std::u8string name = path.u8string();
    const int rc = sqlite3_open_v2(
        reinterpret_cast<const char*>(name.c_str()), &db,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    db_.reset(db);
    if (rc != SQLITE_OK) fail(db, "cannot open " + path.string());
    sqlite3_busy_timeout(db, 5000);
    exec(db, "PRAGMA journal_mode=WAL", "cannot use a write-ahead log in " + path.string());
    exec(db, "PRAGMA synchronous=FULL", "cannot set synchronous writes");
    exec(db, kSchema, "cannot create the journal tables in " + path.string());
    add_missing_columns(db);
    widen_outcomes(db);
    exec(db, "UPDATE journal SET outcome = 'unknown' WHERE outcome = 'pending'",
         "cannot mark the rows an earlier run left pending");
    recovered_ = sqlite3_changes(db);
}

Journal::~Journal() = default;

std::int64_t Journal::begin(const JournalStart& start) {
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    auto s = prepare(db, "INSERT INTO journal (time, client, workstation, reader, operation, "
                         "card, outcome, room, valid_from, valid_to, record, room_number, "
                         "reservation) VALUES (?, ?, ?, ?, ?, ?, 'pending', ?, ?, ?, ?, ?, ?)");
    bind_text(s.get(), 1, journal_time_now());
    bind_text(s.get(), 2, start.client);
    bind_text(s.get(), 3, start.workstation);
    bind_text(s.get(), 4, start.reader);
    bind_text(s.get(), 5, start.operation);
    bind_text(s.get(), 6, start.card);
    bind_optional(s.get(), 7, start.room);
    bind_text(s.get(), 8, start.valid_from);
    bind_text(s.get(), 9, start.valid_to);
    bind_text(s.get(), 10, start.record);
    bind_text(s.get(), 11, start.room_number);
    bind_text(s.get(), 12, start.reservation);
    if (sqlite3_step(s.get()) != SQLITE_DONE) fail(db, "cannot write a row");
    return sqlite3_last_insert_rowid(db);
}

void Journal::finish(std::int64_t id, const JournalFinish& f) {
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    // What a read found replaces the unknowns; a write keeps what it wrote.
    auto s = prepare(db, "UPDATE journal SET outcome = ?, result = ?, meaning = ?, "
                         "card_uid = ?, verified = ?, room = coalesce(?, room), "
                         "valid_from = CASE WHEN ? = '' THEN valid_from ELSE ? END, "
                         "valid_to = CASE WHEN ? = '' THEN valid_to ELSE ? END, "
                         "record = CASE WHEN ? = '' THEN record ELSE ? END, "
                         "room_number = CASE WHEN ? = '' THEN room_number ELSE ? END, "
                         "finished = ? WHERE id = ? AND outcome = 'pending'");
    int i = 0;
    bind_text(s.get(), ++i, f.outcome == FinishOutcome::withdrawn ? "withdrawn" : "complete");
    bind_optional(s.get(), ++i, f.result);
    bind_text(s.get(), ++i, f.meaning);
    bind_text(s.get(), ++i, f.card_uid);
    bind_optional(s.get(), ++i, f.verified);
    bind_optional(s.get(), ++i, f.room);
    bind_text(s.get(), ++i, f.valid_from);
    bind_text(s.get(), ++i, f.valid_from);
    bind_text(s.get(), ++i, f.valid_to);
    bind_text(s.get(), ++i, f.valid_to);
    bind_text(s.get(), ++i, f.record);
    bind_text(s.get(), ++i, f.record);
    bind_text(s.get(), ++i, f.room_number);
    bind_text(s.get(), ++i, f.room_number);
    bind_text(s.get(), ++i, journal_time_now());
    sqlite3_bind_int64(s.get(), ++i, id);
    if (sqlite3_step(s.get()) != SQLITE_DONE) fail(db, "cannot complete row " + std::to_string(id));
    if (sqlite3_changes(db) != 1)
        throw JournalError("journal: row " + std::to_string(id) + " is not pending");
}

bool Journal::mark_unknown(std::int64_t id) {
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    auto s =
        prepare(db, "UPDATE journal SET outcome = 'unknown' WHERE id = ? AND outcome = 'pending'");
    sqlite3_bind_int64(s.get(), 1, id);
    if (sqlite3_step(s.get()) != SQLITE_DONE) fail(db, "cannot mark row " + std::to_string(id));
    return sqlite3_changes(db) == 1;
}

bool Journal::finish_late(std::int64_t id, const JournalFinish& f) {
    {
        // Back to pending, then completed as any row is; a crash between the
        // two leaves it pending, which the next opening reads as unknown again.
        std::lock_guard lock(mutex_);
        sqlite3* db = db_.get();
        auto s = prepare(
            db, "UPDATE journal SET outcome = 'pending' WHERE id = ? AND outcome = 'unknown'");
        sqlite3_bind_int64(s.get(), 1, id);
        if (sqlite3_step(s.get()) != SQLITE_DONE)
            fail(db, "cannot reopen row " + std::to_string(id));
        if (sqlite3_changes(db) != 1) return false;
    }
    finish(id, f);
    return true;
}

void Journal::mark_unanswered(std::int64_t id) {
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    auto s = prepare(db, "UPDATE journal SET outcome = 'unanswered' "
                         "WHERE id = ? AND outcome = 'complete'");
    sqlite3_bind_int64(s.get(), 1, id);
    if (sqlite3_step(s.get()) != SQLITE_DONE) fail(db, "cannot mark row " + std::to_string(id));
    if (sqlite3_changes(db) != 1)
        throw JournalError("journal: row " + std::to_string(id) + " is not complete");
}

std::vector<JournalEntry> Journal::entries(int limit, std::optional<std::int64_t> before,
                                           const std::string& room_number) const {
    if (limit < 1) limit = 1;
    if (limit > kJournalMaxLimit) limit = kJournalMaxLimit;
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    const std::string sql = std::string("SELECT ") + kColumns +
                            " FROM journal WHERE id < ? AND (? = '' OR room_number = ?)"
                            " ORDER BY id DESC LIMIT ?";
    auto s = prepare(db, sql.c_str());
    sqlite3_bind_int64(s.get(), 1, before ? *before : INT64_MAX);
    bind_text(s.get(), 2, room_number);
    bind_text(s.get(), 3, room_number);
    sqlite3_bind_int(s.get(), 4, limit);
    std::vector<JournalEntry> rows;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW)
        rows.push_back(read_row(s.get()));
    if (rc != SQLITE_DONE) fail(db, "cannot read the rows");
    return rows;
}

std::optional<JournalEntry> Journal::entry(std::int64_t id) const {
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    const std::string sql = std::string("SELECT ") + kColumns + " FROM journal WHERE id = ?";
    auto s = prepare(db, sql.c_str());
    sqlite3_bind_int64(s.get(), 1, id);
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) return read_row(s.get());
    if (rc != SQLITE_DONE) fail(db, "cannot read row " + std::to_string(id));
    return std::nullopt;
}

int Journal::card_serial(const std::string& door) const {
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    auto s = prepare(db, "SELECT card_serial FROM pms_room_serial WHERE room = ?");
    bind_text(s.get(), 1, door);
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) return sqlite3_column_int(s.get(), 0);
    if (rc != SQLITE_DONE) fail(db, "cannot read the card serial number of door " + door);
    return 0;
}

void Journal::store_card_serial(const std::string& door, int serial) {
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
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
