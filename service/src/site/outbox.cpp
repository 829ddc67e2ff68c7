/*
 * Keeps the desk's record of the site's jobs in an SQLite table. The constructor opens or creates
 * the file and the table. taken inserts a row before a job runs, done stores the job's result as
 * JSON, reported marks the row sent and trims old sent rows, and owed lists the unsent rows in seq
 * order. Each method holds mutex_ and prepares its statement afresh, so calls from several threads
 * run one at a time. Any SQLite failure becomes a JournalError that carries sqlite3_errmsg.
 */
#include "outbox.h"

#include "journal.h"

namespace keycardd::site {

namespace {

// seq grows with each insert, and both owed and the prune in reported order rows by it. The index
// on (reported, job) serves the lookups that filter on reported = 0 and a job id.
const char* const kSchema = R"(
CREATE TABLE IF NOT EXISTS site_jobs (
    seq      INTEGER PRIMARY KEY,
    job      INTEGER NOT NULL,
    taken    TEXT NOT NULL,
    result   TEXT,
    reported INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS site_jobs_owed ON site_jobs (reported, job);
)";

struct Finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// db may be null here, so the message falls back to "no database" rather than asking SQLite for
// one.
[[noreturn]] void fail(sqlite3* db, const std::string& what) {
    throw JournalError("desk jobs: " + what + ": " + (db ? sqlite3_errmsg(db) : "no database"));
}

Statement prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) fail(db, "bad statement");
    return Statement(s);
}

void exec(sqlite3* db, const char* sql, const std::string& what) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, what);
}

void step_done(sqlite3* db, sqlite3_stmt* s, const std::string& what) {
    if (sqlite3_step(s) != SQLITE_DONE) fail(db, what);
}

} // namespace

DeskOutbox::DeskOutbox(const std::filesystem::path& path) {
    std::error_code ec;
    // Errors from creating the folder are swallowed through ec; if the folder is really missing,
    // sqlite3_open_v2 fails below and reports the path.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(
        path.string().c_str(), &db,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    // The handle is owned before rc is checked, so a handle returned alongside a failed open is
    // still closed by db_ when fail throws out of the constructor.
    db_.reset(db);
    if (rc != SQLITE_OK) fail(db, "cannot open " + path.string());
    // Another connection's lock is waited on for up to 5000 ms before a step fails with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(db, 5000);
    exec(db, "PRAGMA journal_mode=WAL", "cannot use a write-ahead log");
    // A killed process loses nothing committed; a power cut may lose the
    // last rows, which the desk's journal (synchronous FULL) still records.
    exec(db, "PRAGMA synchronous=NORMAL", "cannot set the write mode");
    exec(db, kSchema, "cannot create the table in " + path.string());
}

DeskOutbox::~DeskOutbox() = default;

bool DeskOutbox::taken(std::int64_t id) {
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    // The check and the insert run under one lock, so taken(77) returns true once and then false
    // for as long as that row stays unreported. A second unreported row for the same id is never
    // created here.
    auto seen = prepare(db, "SELECT 1 FROM site_jobs WHERE reported = 0 AND job = ?");
    sqlite3_bind_int64(seen.get(), 1, id);
    const int rc = sqlite3_step(seen.get());
    if (rc == SQLITE_ROW) return false;
    if (rc != SQLITE_DONE) fail(db, "cannot read");
    auto s = prepare(db, "INSERT INTO site_jobs (job, taken) VALUES (?, ?)");
    sqlite3_bind_int64(s.get(), 1, id);
    const std::string now = journal_time_now();
    sqlite3_bind_text(s.get(), 2, now.c_str(), -1, SQLITE_TRANSIENT);
    step_done(db, s.get(), "cannot record job " + std::to_string(id));
    return true;
}

void DeskOutbox::done(std::int64_t id, const DeskResult& result) {
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    auto s = prepare(db, "UPDATE site_jobs SET result = ? WHERE reported = 0 AND job = ?");
    // If no unreported row has this id, the update matches nothing and still ends in SQLITE_DONE,
    // so no error is raised.
    const std::string text = result_to_json(result).dump();
    sqlite3_bind_text(s.get(), 1, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s.get(), 2, id);
    step_done(db, s.get(), "cannot record the result of job " + std::to_string(id));
}

void DeskOutbox::reported(std::int64_t id) {
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    auto s = prepare(db, "UPDATE site_jobs SET reported = 1 WHERE reported = 0 AND job = ?");
    sqlite3_bind_int64(s.get(), 1, id);
    step_done(db, s.get(), "cannot record the report of job " + std::to_string(id));
    // After marking, only the kOutboxKeep newest reported rows by seq survive, and unreported rows
    // are never deleted. With 1001 reported rows, the one with the lowest seq is dropped.
    auto prune = prepare(db, "DELETE FROM site_jobs WHERE reported = 1 AND seq NOT IN "
                             "(SELECT seq FROM site_jobs WHERE reported = 1 "
                             "ORDER BY seq DESC LIMIT ?)");
    sqlite3_bind_int(prune.get(), 1, kOutboxKeep);
    step_done(db, prune.get(), "cannot drop old rows");
}

std::vector<DeskOutbox::Owed> DeskOutbox::owed() const {
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    auto s = prepare(db, "SELECT job, result FROM site_jobs WHERE reported = 0 ORDER BY seq");
    std::vector<Owed> out;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        Owed o;
        o.id = sqlite3_column_int64(s.get(), 0);
        // A NULL result column means the job was taken but done never ran, so o.result stays
        // empty. A row whose JSON cannot be parsed is also returned with an empty result.
        if (const auto* text = sqlite3_column_text(s.get(), 1)) {
            try {
                o.result =
                    result_from_json(nlohmann::json::parse(reinterpret_cast<const char*>(text)));
            } catch (const std::exception&) {
                // A row this program did not write: nothing can be said of it.
            }
        }
        out.push_back(std::move(o));
    }
    if (rc != SQLITE_DONE) fail(db, "cannot read");
    return out;
}

} // namespace keycardd::site
