// Each room's current card serial number, in the service's journal database:
// one row per room in table pms_room_serial. WAL and synchronous FULL like the
// journal, so a number stored before a card is written survives a crash.
#include <sqlite3.h>

#include <stdexcept>

#include "pmslink/keys.h"

namespace pmslink {

namespace {

struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StmtFinalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

class SqliteRoomSerials : public RoomSerials {
  public:
    explicit SqliteRoomSerials(const std::string& path) {
        sqlite3* raw = nullptr;
        const int rc = sqlite3_open_v2(
            path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
            nullptr);
        db_.reset(raw);
        if (rc != SQLITE_OK)
            throw std::runtime_error(path + ": cannot open the database: " +
                                     (raw ? sqlite3_errmsg(raw) : "out of memory"));
        sqlite3_busy_timeout(db_.get(), 5000);
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=FULL");
        exec("CREATE TABLE IF NOT EXISTS pms_room_serial ("
             " room TEXT PRIMARY KEY,"
             " card_serial INTEGER NOT NULL,"
             " updated TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%S','now','localtime')))");
    }

    int current(const std::string& room_number) override {
        Stmt s = prepare("SELECT card_serial FROM pms_room_serial WHERE room = ?1");
        sqlite3_bind_text(s.get(), 1, room_number.c_str(), -1, SQLITE_TRANSIENT);
        const int rc = sqlite3_step(s.get());
        if (rc == SQLITE_ROW) return sqlite3_column_int(s.get(), 0);
        if (rc == SQLITE_DONE) return 0;
        throw std::runtime_error(std::string("room serial lookup: ") + sqlite3_errmsg(db_.get()));
    }

    void store(const std::string& room_number, int serial) override {
        Stmt s = prepare("INSERT INTO pms_room_serial (room, card_serial) VALUES (?1, ?2)"
                         " ON CONFLICT(room) DO UPDATE SET card_serial = excluded.card_serial,"
                         " updated = strftime('%Y-%m-%dT%H:%M:%S','now','localtime')");
        sqlite3_bind_text(s.get(), 1, room_number.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(s.get(), 2, serial);
        if (sqlite3_step(s.get()) != SQLITE_DONE)
            throw std::runtime_error(std::string("room serial store: ") +
                                     sqlite3_errmsg(db_.get()));
    }

  private:
    void exec(const char* sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : "unknown error";
            sqlite3_free(err);
            throw std::runtime_error(std::string("room serial database: ") + msg);
        }
    }

    Stmt prepare(const char* sql) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("room serial database: ") +
                                     sqlite3_errmsg(db_.get()));
        return Stmt(raw);
    }

    Db db_;
};

} // namespace

std::unique_ptr<RoomSerials> open_sqlite_serials(const std::string& path) {
    return std::make_unique<SqliteRoomSerials>(path);
}

} // namespace pmslink
