// Each door's current card serial number in the service's journal database,
// one row per door ("area/floor/room") in table pms_room_serial. The journal's settings (WAL,
// synchronous FULL) hold, so a number stored before a card is written
// survives a crash.
#include <sqlite3.h>

#include <memory>
#include <stdexcept>

#include "pmslink/keys.h"

namespace pmslink {

namespace {

// Used as the unique_ptr deleter, so a statement is finalized on every path, including when fail
// throws after prepare.
struct StmtFinalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// sqlite3_errmsg reports the handle's latest error, so this must run before any other call on db.
[[noreturn]] void fail(sqlite3* db, const char* what) {
    throw std::runtime_error(std::string("room serial numbers: ") + what + ": " +
                             sqlite3_errmsg(db));
}

Stmt prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    // On failure raw is never wrapped, and fail throws.
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) fail(db, "prepare");
    return Stmt(raw);
}

} // namespace

// With IF NOT EXISTS this can run at each start and keep an existing table and its rows; the error
// text from sqlite3_exec must be released with sqlite3_free.
void sqlite_serials_prepare(sqlite3* db) {
    char* err = nullptr;
    const int rc = sqlite3_exec(db,
                                "CREATE TABLE IF NOT EXISTS pms_room_serial ("
                                " room TEXT PRIMARY KEY,"
                                " card_serial INTEGER NOT NULL,"
                                " updated TEXT NOT NULL)",
                                nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        const std::string msg = err ? err : "unknown error";
        sqlite3_free(err);
        throw std::runtime_error("room serial numbers: create table: " + msg);
    }
}

// A room without a row gives 0, the value before any key; any step result other than a row or done
// throws.
int sqlite_serial_current(sqlite3* db, const std::string& room_key) {
    Stmt s = prepare(db, "SELECT card_serial FROM pms_room_serial WHERE room = ?1");
    // SQLITE_TRANSIENT makes SQLite copy the key before the call returns.
    sqlite3_bind_text(s.get(), 1, room_key.c_str(), -1, SQLITE_TRANSIENT);
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) return sqlite3_column_int(s.get(), 0);
    if (rc == SQLITE_DONE) return 0;
    fail(db, "lookup");
}

void sqlite_serial_store(sqlite3* db, const std::string& room_key, int serial) {
    // An upsert keeps one row per room, setting the number and the UTC time from SQLite's clock in
    // a single statement.
    Stmt s = prepare(db, "INSERT INTO pms_room_serial (room, card_serial, updated)"
                         " VALUES (?1, ?2, strftime('%Y-%m-%dT%H:%M:%SZ','now'))"
                         " ON CONFLICT(room) DO UPDATE SET card_serial = excluded.card_serial,"
                         " updated = excluded.updated");
    sqlite3_bind_text(s.get(), 1, room_key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(s.get(), 2, serial);
    // An upsert that completes returns SQLITE_DONE; anything else throws.
    if (sqlite3_step(s.get()) != SQLITE_DONE) fail(db, "store");
}

} // namespace pmslink
