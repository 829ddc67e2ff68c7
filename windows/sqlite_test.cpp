// The SQLite that the Windows build links into keycardd (Debian's source,
// scripts/sqlite-mingw.sh), used as the journal uses it: a database file in
// a folder of its own, a write-ahead log with synchronous writes, a second
// connection that sees what the first committed, and a writer that finds the
// database locked by another's open transaction.
#include <sqlite3.h>

#include <string>

#include "wintest.h"

namespace {

sqlite3* open(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 0);
    return db;
}

int exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

std::string text(sqlite3* db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    std::string result;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        const unsigned char* value = sqlite3_column_text(statement, 0);
        result = value != nullptr ? reinterpret_cast<const char*>(value) : "";
    }
    sqlite3_finalize(statement);
    return result;
}

} // namespace

int main() {
    wintest::Suite suite("sqlite_test");
    char folder[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, folder);
    const std::string path = std::string(folder) + "kit-sqlite-test-" +
                             std::to_string(GetCurrentProcessId()) + ".sqlite";

    suite.check(sqlite3_threadsafe() == 1, "the library is built thread-safe (serialized)");
    sqlite3* writer = open(path);
    sqlite3* reader = open(path);
    if (!suite.check(writer != nullptr && reader != nullptr, "opens %s twice", path.c_str()))
        return suite.finish();
    suite.check(text(writer, "PRAGMA journal_mode=WAL") == "wal", "a write-ahead log");
    suite.check(exec(writer, "PRAGMA synchronous=FULL") == SQLITE_OK, "synchronous writes");
    suite.check(exec(writer, "CREATE TABLE journal(id INTEGER PRIMARY KEY, room INTEGER);"
                             "INSERT INTO journal(room) VALUES (12), (206)") == SQLITE_OK,
                "a table and two rows");
    suite.check(text(reader, "SELECT group_concat(room) FROM journal") == "12,206",
                "the second connection reads the committed rows");

    exec(reader, "BEGIN IMMEDIATE");
    suite.check(exec(writer, "INSERT INTO journal(room) VALUES (7)") == SQLITE_BUSY,
                "a write while another connection holds the write lock is SQLITE_BUSY");
    exec(reader, "ROLLBACK");
    suite.check(exec(writer, "INSERT INTO journal(room) VALUES (7)") == SQLITE_OK,
                "and succeeds once the lock is gone");

    sqlite3_close(reader);
    sqlite3_close(writer);
    DeleteFileA(path.c_str());
    DeleteFileA((path + "-wal").c_str());
    DeleteFileA((path + "-shm").c_str());
    return suite.finish();
}
