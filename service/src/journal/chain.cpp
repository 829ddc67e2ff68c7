/*
 * Keeps the journal as an append-only hash chain in SQLite: each entry's hash is the SHA-256 of
 * its canonical fields after the previous entry's hash, so a changed value or a removed entry
 * breaks the links that follow. insert_next is the only code that inserts entries, assigning ids,
 * times and hashes inside a write transaction that JournalChain's methods hold under mutex_. An
 * operation is its first entry (op equal to id) plus later entries whose op points at it, and the
 * newest of these is its end. prune exports and deletes a prefix and records its last hash in
 * journal_anchor, from which verify_chain restarts its walk. export_chain writes ranges as JSON
 * lines or CSV that verify_export checks with the same Walker.
 */
#include "chain.h"
#include "file_sync.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <istream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string_view>

namespace keycardd {

// The prev of the first entry when no anchor exists; verify and export start from it too.
const std::string kChainGenesis(64, '0');

namespace {

using E = ChainEntry;

// Hashing order. New columns go at the end, nullable.
const ChainColumn kColumns[] = {
    {"event", &E::event},
    {"operator", &E::operator_name},
    {"client", &E::client},
    {"workstation", &E::workstation},
    {"user", &E::user},
    {"reader", &E::reader},
    {"operation", &E::operation},
    {"card", &E::card},
    {"card_uid", &E::card_uid},
    {"room", nullptr, &E::room},
    {"valid_from", &E::valid_from},
    {"valid_to", &E::valid_to},
    {"record", &E::record},
    {"result", nullptr, &E::result},
    {"meaning", &E::meaning},
    {"verified", nullptr, &E::verified},
    {"anchor_id", nullptr, &E::anchor_id},
    {"anchor_hash", &E::anchor_hash},
    {"room_number", &E::room_number},
    {"reservation", &E::reservation},
};
// kColumns drives the schema, binding, reading, hashing and both export formats, so a column
// appended to it reaches all of them; its place in kColumns sets its place in the canonical bytes
// and its select index (3 + position).
constexpr int kColumnCount = static_cast<int>(std::size(kColumns));

// The newest entries that can hold an operation still open: an operation
// ends within its reader's queue bound, so a few hundred entries after it
// began; this leaves a wide margin.
constexpr std::int64_t kOpenWindow = 100000;

// verify_chain calls its progress callback each time this many entries have been checked.
constexpr std::int64_t kProgressEvery = 100000;

// Indexes for the lookups: an operation's end by its first entry, and the
// filters of GET /v1/journal, each giving operation ids newest first.
const char* const kIndexes = R"sql(
CREATE INDEX IF NOT EXISTS entries_end ON entries(op) WHERE op <> id;
CREATE INDEX IF NOT EXISTS entries_room ON entries(room, op) WHERE room IS NOT NULL;
CREATE INDEX IF NOT EXISTS entries_room_number ON entries(room_number, op)
    WHERE room_number IS NOT NULL;
CREATE INDEX IF NOT EXISTS entries_card_uid ON entries(card_uid, op) WHERE card_uid IS NOT NULL;
CREATE INDEX IF NOT EXISTS entries_operator ON entries(operator, op) WHERE op = id;
CREATE INDEX IF NOT EXISTS entries_time ON entries(time);
CREATE TABLE IF NOT EXISTS journal_anchor (
    id     INTEGER PRIMARY KEY,
    hash   TEXT NOT NULL,
    time   TEXT NOT NULL,
    export TEXT
);
)sql";

// Finalizes statements on every path out, including throws from fail.
struct Finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;
struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, Close>;

// Builds the ChainError text from what failed and SQLite's message; a null handle is reported as
// out of memory.
[[noreturn]] void fail(sqlite3* db, const std::string& what) {
    throw ChainError("journal: " + what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

Statement prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
        fail(db, "cannot prepare");
    return Statement(s);
}

void exec(sqlite3* db, const std::string& sql, const std::string& what) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, what);
}

void bind_text(sqlite3_stmt* s, int i, std::string_view text) {
    sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::optional<std::string> column_text(sqlite3_stmt* s, int i) {
    if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
}

// A write transaction that rolls back unless committed.
class Transaction {
  public:
    // BEGIN IMMEDIATE takes the write lock at once, so the head that insert_next reads cannot move
    // before its insert, and ids stay consecutive.
    explicit Transaction(sqlite3* db) : db_(db) {
        exec(db, "BEGIN IMMEDIATE", "cannot start writing");
    }
    // The rollback covers any exception between begin and commit; its result is ignored, since it
    // can run during unwinding.
    ~Transaction() {
        if (db_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    // db_ is cleared only after COMMIT succeeds; if COMMIT throws, db_ stays set and the
    // destructor rolls back.
    void commit() {
        exec(db_, "COMMIT", "cannot commit");
        db_ = nullptr;
    }

  private:
    sqlite3* db_;
};

// Read-only opens serve verify_chain and export_chain; only the chain's own connection may create
// the file.
Database open_database(const std::filesystem::path& path, bool writable) {
    sqlite3* db = nullptr;
    const int flags =
        (writable ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY) |
        SQLITE_OPEN_FULLMUTEX;
    // SQLite takes UTF-8 names on every platform.
    const std::u8string name = path.u8string();
    const int rc =
        sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &db, flags, nullptr);
    // The handle is owned before the check, so a handle returned with an error is closed when fail
    // throws.
    Database owned(db);
    if (rc != SQLITE_OK) fail(db, "cannot open " + path.string());
    sqlite3_busy_timeout(db, 5000);
    return owned;
}

// The select list of a whole entry: id, op, time, the columns, hash.
std::string entry_columns() {
    // The select order read_entry and insert_next index by: 0 id, 1 op, 2 time, then kColumns from
    // 3, hash last. Names are double-quoted so each is taken as an identifier.
    std::string list = "id, op, time";
    for (const auto& c : kColumns) {
        list += ", \"";
        list += c.name;
        list += '"';
    }
    return list + ", hash";
}

// A NULL integer column leaves its member unset; column_text does the same for text.
ChainEntry read_entry(sqlite3_stmt* s) {
    ChainEntry e;
    e.id = sqlite3_column_int64(s, 0);
    e.op = sqlite3_column_int64(s, 1);
    e.time = column_text(s, 2).value_or("");
    for (int i = 0; i < kColumnCount; ++i) {
        const int at = 3 + i;
        if (kColumns[i].text) {
            e.*kColumns[i].text = column_text(s, at);
        } else if (sqlite3_column_type(s, at) != SQLITE_NULL) {
            e.*kColumns[i].integer = sqlite3_column_int64(s, at);
        }
    }
    e.hash = column_text(s, 3 + kColumnCount).value_or("");
    return e;
}

// Writes name:length:value and a newline; the byte length keeps a value holding ':' or a newline
// from reading as other fields, e.g. meaning "a" gives "meaning:1:a" and a newline.
void add_field(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += ':';
    out += std::to_string(value.size());
    out += ':';
    out += value;
    out += '\n';
}

// sodium_bin2hex writes 64 lowercase hex digits and a terminator into the 65-byte buffer.
std::string hex_sha256(std::string_view bytes) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size());
    char text[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(text, sizeof text, digest.data(), digest.size());
    return text;
}

// Replaces what is not UTF-8 with U+FFFD, so every entry exports as JSON
// and hashes as it exports.
std::string as_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Sequence length from the lead byte: 0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; a
        // continuation byte or a lead of 0xf8 and up gives 0, which fails.
        std::size_t n = c < 0x80         ? 1
                        : (c >> 5) == 6  ? 2
                        : (c >> 4) == 14 ? 3
                        : (c >> 3) == 30 ? 4
                                         : 0;
        // A sequence running past the end fails, as do leads 0xc0 and 0xc1, which only start
        // overlong two-byte forms.
        bool ok = n != 0 && i + n <= text.size() && !(n == 2 && c < 0xc2);
        for (std::size_t k = 1; ok && k < n; ++k)
            ok = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
        if (ok && n == 3) {
            const auto c1 = static_cast<unsigned char>(text[i + 1]);
            // Rejects overlong three-byte forms (0xe0 followed by less than 0xa0) and UTF-16
            // surrogates (0xed followed by 0xa0 or more).
            ok = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);
        }
        if (ok && n == 4) {
            const auto c1 = static_cast<unsigned char>(text[i + 1]);
            // Rejects overlong four-byte forms and code points above U+10FFFF (a lead above 0xf4,
            // or 0xf4 followed by 0x90 or more).
            ok = c <= 0xf4 && !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
        }
        if (ok) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            // Each bad byte becomes one U+FFFD and the scan resumes at the next byte, so a lone
            // 0xff byte becomes the three bytes EF BF BD.
            out += "\xef\xbf\xbd";
            ++i;
        }
    }
    return out;
}

// True when the file has the table `name` (a journal never served has none).
bool has_table(sqlite3* db, const char* name) {
    // The name is bound, not spliced into the SQL.
    auto s = prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    bind_text(s.get(), 1, name);
    return sqlite3_step(s.get()) == SQLITE_ROW;
}

// The newest entry's id and hash, or the anchor's when every entry after it
// was dropped, or (0, genesis).
std::pair<std::int64_t, std::string> chain_head(sqlite3* db) {
    // After a prune that left no entries, the anchor gives the head, so the next id follows the
    // dropped ones instead of starting again at 1.
    auto s = prepare(db, "SELECT id, hash FROM entries ORDER BY id DESC LIMIT 1");
    int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) return {sqlite3_column_int64(s.get(), 0), *column_text(s.get(), 1)};
    if (rc != SQLITE_DONE) fail(db, "cannot read the newest entry");
    auto a = prepare(db, "SELECT id, hash FROM journal_anchor ORDER BY id DESC LIMIT 1");
    rc = sqlite3_step(a.get());
    if (rc == SQLITE_ROW) return {sqlite3_column_int64(a.get(), 0), *column_text(a.get(), 1)};
    if (rc != SQLITE_DONE) fail(db, "cannot read the anchor");
    return {0, kChainGenesis};
}

// Appends `e` inside an open write transaction.
ChainEntry insert_next(sqlite3* db, ChainEntry e, const std::string& time) {
    // id = head + 1 gives the consecutive ids Walker checks; after a prune to anchor 500 with
    // nothing kept, the next entry is 501.
    const auto [last, prev] = chain_head(db);
    e.id = last + 1;
    // op 0 marks a first entry, which points at itself; ends arrive with op already set to their
    // beginning.
    if (e.op == 0) e.op = e.id;
    e.time = time;
    // Empty text is stored as NULL and other text is made UTF-8 before hashing, so the hash covers
    // exactly the bytes stored and exported.
    for (const auto& c : kColumns)
        if (c.text && e.*c.text) {
            auto& v = *(e.*c.text);
            if (v.empty())
                e.*c.text = std::nullopt;
            else
                v = as_utf8(v);
        }
    e.hash = chain_hash(e, prev);
    // Placeholders for id, op, time, one per column and hash, in entry_columns order.
    std::string sql = "INSERT INTO entries (" + entry_columns() + ") VALUES (?, ?, ?";
    for (int i = 0; i < kColumnCount; ++i)
        sql += ", ?";
    sql += ", ?)";
    auto s = prepare(db, sql);
    sqlite3_bind_int64(s.get(), 1, e.id);
    sqlite3_bind_int64(s.get(), 2, e.op);
    bind_text(s.get(), 3, e.time);
    for (int i = 0; i < kColumnCount; ++i) {
        const int at = 4 + i;
        if (kColumns[i].text && e.*kColumns[i].text)
            bind_text(s.get(), at, *(e.*kColumns[i].text));
        else if (kColumns[i].integer && e.*kColumns[i].integer)
            sqlite3_bind_int64(s.get(), at, *(e.*kColumns[i].integer));
        else
            sqlite3_bind_null(s.get(), at);
    }
    bind_text(s.get(), 4 + kColumnCount, e.hash);
    if (sqlite3_step(s.get()) != SQLITE_DONE) fail(db, "cannot append an entry");
    return e;
}

// Resets before binding, so one prepared statement serves many keys, as in operations().
std::optional<ChainEntry> step_one(sqlite3* db, sqlite3_stmt* s, std::int64_t key) {
    sqlite3_reset(s);
    sqlite3_bind_int64(s, 1, key);
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) return read_entry(s);
    if (rc != SQLITE_DONE) fail(db, "cannot read an entry");
    return std::nullopt;
}

std::optional<ChainEntry> read_one(sqlite3* db, const std::string& where, std::int64_t key) {
    auto s = prepare(db, "SELECT " + entry_columns() + " FROM entries WHERE " + where);
    return step_one(db, s.get(), key);
}

bool matches(const ChainOperation& o, const ChainQuery& q) {
    const auto either = [&](auto member, const auto& want) {
        // room, room_number and card_uid match on the beginning or the end, so a read whose room
        // is only in its end is found; operator and time are checked on the beginning only.
        return o.begin.*member == want || (o.end && (*o.end).*member == want);
    };
    if (q.room && !either(&E::room, q.room)) return false;
    if (q.room_number && !either(&E::room_number, q.room_number)) return false;
    if (q.card_uid && !either(&E::card_uid, q.card_uid)) return false;
    if (q.operator_name && o.begin.operator_name != q.operator_name) return false;
    // Times compare as text; the fixed-width UTC form sorts like the times themselves.
    if (q.from && o.begin.time < *q.from) return false;
    if (q.to && o.begin.time > *q.to) return false;
    return true;
}

// --- the verify walk, shared by the database and the exports -------------

class Walker {
  public:
    explicit Walker(ChainReport& report) : r_(report) {}

    // A full chain starts from anchor 0 and genesis; a pruned one from the newest anchor's id and
    // hash.
    void start_from(std::int64_t anchor, std::string hash) {
        r_.anchor = anchor;
        expected_ = anchor + 1;
        prev_ = std::move(hash);
    }

    // Checks the next entry, given by its fields in canonical order (without
    // prev). Returns false at the first fault, which the report then names.
    bool next(std::int64_t id, const std::string& canonical_tail, const std::string& stored,
              const std::optional<std::string>& claimed_prev = {}) {
        // For an export, the first line's own prev and id set the start, since a range can begin
        // anywhere; later lines must still follow on.
        if (first_ && claimed_prev) {
            // An export starts wherever its range began.
            prev_ = *claimed_prev;
            expected_ = id;
        }
        first_ = false;
        // A higher id names the first missing id; a lower or repeated one names itself as out of
        // order, e.g. expected 7 and given 9 reports entry 7 missing.
        if (id != expected_) {
            if (id > expected_)
                return bad(expected_,
                           "entry " + std::to_string(expected_) + " is missing (the entry after " +
                               std::to_string(expected_ - 1) + " is " + std::to_string(id) + ")");
            return bad(id, "entry " + std::to_string(id) + " is out of order (after entry " +
                               std::to_string(expected_ - 1) + ")");
        }
        if (claimed_prev && *claimed_prev != prev_)
            return bad(id, "entry " + std::to_string(id) +
                               " does not follow the entry before it (its prev is not that "
                               "entry's hash)");
        // prev followed by the tail is exactly what canonical_bytes built when the entry was
        // inserted.
        std::string bytes;
        bytes.reserve(canonical_tail.size() + 80);
        add_field(bytes, "prev", prev_);
        bytes += canonical_tail;
        if (hex_sha256(bytes) != stored)
            return bad(id, "entry " + std::to_string(id) +
                               " does not match its hash: a value in it, or its place in the "
                               "chain, was changed");
        prev_ = stored;
        ++expected_;
        ++r_.entries;
        r_.head = stored;
        return true;
    }

    bool finish() {
        // Callers return straight after bad() and call finish only when the walk ran out of
        // entries.
        r_.holds = r_.bad_entry == 0;
        return r_.holds;
    }

    bool bad(std::int64_t id, std::string problem) {
        r_.bad_entry = id;
        r_.problem = std::move(problem);
        r_.holds = false;
        return false;
    }

  private:
    ChainReport& r_;
    std::int64_t expected_ = 0;
    std::string prev_ = kChainGenesis;
    bool first_ = true;
};

// The export writers.

std::string csv_field(std::string_view v) {
    // Quotes only a value holding a comma, quote, CR or LF and doubles its quotes, e.g. a"b
    // becomes "a""b".
    if (v.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(v);
    std::string out = "\"";
    for (char c : v) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

void write_export_header(std::ostream& out, ExportFormat format) {
    if (format != ExportFormat::csv) return;
    // The header starts with prev, and verify_export maps each CSV field by its header name.
    out << "prev,id,op,time";
    for (const auto& c : kColumns)
        out << ',' << c.name;
    out << ",hash\r\n";
}

void write_export_entry(std::ostream& out, ExportFormat format, const ChainEntry& e,
                        const std::string& prev) {
    if (format == ExportFormat::jsonl) {
        // ordered_json keeps prev, id, op, time, the columns and hash in this order; absent values
        // are left out, as canonical_bytes leaves them out.
        nlohmann::ordered_json j;
        j["prev"] = prev;
        j["id"] = e.id;
        j["op"] = e.op;
        j["time"] = e.time;
        for (const auto& c : kColumns) {
            if (c.text && e.*c.text) j[c.name] = *(e.*c.text);
            if (c.integer && e.*c.integer) j[c.name] = *(e.*c.integer);
        }
        j["hash"] = e.hash;
        // The replace handler substitutes invalid UTF-8 instead of throwing, so the dump does not
        // stop mid-file.
        out << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        return;
    }
    // An absent value is an empty field; insert_next stores empty text as NULL, and verify_export
    // reads an empty field as absent.
    out << prev << ',' << e.id << ',' << e.op << ',' << csv_field(e.time);
    for (const auto& c : kColumns) {
        out << ',';
        if (c.text && e.*c.text) out << csv_field(*(e.*c.text));
        if (c.integer && e.*c.integer) out << *(e.*c.integer);
    }
    out << ',' << e.hash << "\r\n";
}

// Reads one CSV record (RFC 4180); false at the end of the input.
bool read_csv_record(std::istream& in, std::vector<std::string>& fields) {
    // A quoted field may span lines and a doubled quote inside it is one quote; a CR outside
    // quotes is dropped, so CRLF and LF both end a record.
    fields.clear();
    // Returns false only when no byte is left; a last record without a line break is still
    // returned.
    if (in.peek() == std::char_traits<char>::eof()) return false;
    std::string field;
    bool quoted = false;
    char c;
    while (in.get(c)) {
        if (quoted) {
            if (c == '"') {
                if (in.peek() == '"') {
                    in.get(c);
                    field += '"';
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.push_back(std::move(field));
            field.clear();
        } else if (c == '\n') {
            break;
        } else if (c != '\r') {
            field += c;
        }
    }
    fields.push_back(std::move(field));
    return true;
}

// The whole text must be one decimal integer: "12a" and "" give nothing.
std::optional<std::int64_t> parse_int(std::string_view text) {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

// The canonical fields of an export line past prev.
struct ExportLine {
    std::string tail;
};

} // namespace

std::span<const ChainColumn> chain_columns() {
    return kColumns;
}

// prev, id, op, time, then each present column in kColumns order and nothing for absent ones; an
// entry with only event "begin" set yields five fields.
std::string canonical_bytes(const ChainEntry& e, const std::string& prev) {
    std::string out;
    add_field(out, "prev", prev);
    add_field(out, "id", std::to_string(e.id));
    add_field(out, "op", std::to_string(e.op));
    add_field(out, "time", e.time);
    for (const auto& c : kColumns) {
        if (c.text && e.*c.text) add_field(out, c.name, *(e.*c.text));
        if (c.integer && e.*c.integer) add_field(out, c.name, std::to_string(*(e.*c.integer)));
    }
    return out;
}

// insert_next stores this hash; Walker recomputes it from the stored or exported text, which must
// therefore render integers as std::to_string does.
std::string chain_hash(const ChainEntry& e, const std::string& prev) {
    return hex_sha256(canonical_bytes(e, prev));
}

std::string utc_time_text(std::chrono::system_clock::time_point t) {
    // The civil calendar of <chrono>: UTC on every platform, no time zone
    // and no C library's per-thread tm.
    using namespace std::chrono;
    const auto seconds = floor<std::chrono::seconds>(t);
    const auto day = floor<days>(seconds);
    const year_month_day date{day};
    const hh_mm_ss time{seconds - day};
    char text[32];
    // Zero-padded fixed-width fields keep the text sortable as a time, which prune, export and the
    // time filter rely on.
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

JournalChain::JournalChain(const std::filesystem::path& path, ChainClock clock)
    : clock_(std::move(clock)) {
    // libsodium must be initialized before hashing; further calls are allowed.
    if (sodium_init() < 0) throw ChainError("journal: libsodium cannot start");
    std::error_code ec;
    if (path.has_parent_path() && !std::filesystem::exists(path.parent_path(), ec)) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec)
            throw ChainError("journal: cannot create the folder of " + path.string() + ": " +
                             ec.message());
    }
    Database db = open_database(path, true);
    db_.reset(db.release());
    sqlite3* d = db_.get();
    // With a write-ahead log, verify_chain and export_chain can read a snapshot from their own
    // connection while the service appends.
    exec(d, "PRAGMA journal_mode=WAL", "cannot use a write-ahead log in " + path.string());
    exec(d, "PRAGMA synchronous=FULL", "cannot set synchronous writes");

    // Columns are generated from kColumns, TEXT or INTEGER by the member each maps, so schema and
    // hash order agree.
    std::string schema = "CREATE TABLE IF NOT EXISTS entries (\n    id INTEGER PRIMARY KEY,\n"
                         "    op INTEGER NOT NULL,\n    time TEXT NOT NULL";
    for (const auto& c : kColumns)
        schema += std::string(",\n    \"") + c.name + "\" " + (c.text ? "TEXT" : "INTEGER");
    schema += ",\n    hash TEXT NOT NULL\n)";
    exec(d, schema, "cannot create the journal in " + path.string());
    // A file from before a column was added gains it, null in older entries.
    for (const auto& c : kColumns) {
        auto s = prepare(d, "SELECT 1 FROM pragma_table_info('entries') WHERE name = ?");
        bind_text(s.get(), 1, c.name);
        // Each missing column is added as nullable, which leaves older entries' hashes unchanged
        // because absent values are not hashed.
        if (sqlite3_step(s.get()) != SQLITE_ROW)
            exec(d,
                 std::string("ALTER TABLE entries ADD COLUMN \"") + c.name + "\" " +
                     (c.text ? "TEXT" : "INTEGER"),
                 std::string("cannot add the column ") + c.name);
    }
    // The indexes come after the columns they name exist.
    exec(d, kIndexes, "cannot create the journal's indexes in " + path.string());

    // End the operations an earlier run left open.
    Transaction t(d);
    // Only ids above head minus kOpenWindow are searched for beginnings with no later entry; with
    // head 250000, ids above 150000.
    const auto [last, head] = chain_head(d);
    auto s = prepare(d, "SELECT " + entry_columns() +
                            " FROM entries b WHERE id > ? AND op = id AND event = 'begin' "
                            "AND NOT EXISTS (SELECT 1 FROM entries e WHERE e.op = b.id "
                            "AND e.op <> e.id) ORDER BY id");
    sqlite3_bind_int64(s.get(), 1, last - kOpenWindow);
    std::vector<ChainEntry> open;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW)
        open.push_back(read_entry(s.get()));
    if (rc != SQLITE_DONE) fail(d, "cannot find the operations left open");
    s.reset();
    // Each open beginning gets an "unknown" end in the same transaction, so recovery is all or
    // nothing.
    for (const auto& b : open) {
        ChainEntry end;
        end.op = b.id;
        end.event = "unknown";
        end.operator_name = b.operator_name;
        end.meaning = "the service stopped before the operation ended";
        insert_next(d, end, utc_time_text(clock_()));
    }
    t.commit();
    recovered_ = static_cast<int>(open.size());
}

JournalChain::~JournalChain() = default;

ChainEntry JournalChain::append(ChainEntry e) {
    // mutex_ serializes every use of the single connection, reads included.
    std::lock_guard lock(mutex_);
    return append_locked(std::move(e));
}

// The caller holds mutex_.
ChainEntry JournalChain::append_locked(ChainEntry e) {
    sqlite3* db = db_.get();
    Transaction t(db);
    ChainEntry stored = insert_next(db, std::move(e), utc_time_text(clock_()));
    t.commit();
    return stored;
}

std::optional<ChainEntry> JournalChain::entry(std::int64_t id) const {
    std::lock_guard lock(mutex_);
    return read_one(db_.get(), "id = ?", id);
}

std::optional<ChainOperation> JournalChain::operation(std::int64_t id) const {
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    // Only a first entry qualifies, so an end's id yields nothing. The end is the newest one, so
    // after mark_unknown and finish_late the late answer wins.
    auto begin = read_one(db, "id = ?1 AND op = id", id);
    if (!begin) return std::nullopt;
    return ChainOperation{std::move(*begin),
                          read_one(db, "op = ?1 AND op <> id ORDER BY id DESC LIMIT 1", id)};
}

std::int64_t JournalChain::import(
    const std::function<bool(ChainEntry& begin, std::optional<ChainEntry>& end)>& next,
    const std::string& then) {
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    Transaction t(db);
    std::int64_t count = 0;
    while (true) {
        ChainEntry begin;
        std::optional<ChainEntry> end;
        if (!next(begin, end)) break;
        // Each beginning gets op 0 so it points at itself, and keeps its own time instead of the
        // clock's; its end points at the new id and falls back to the beginning's time.
        begin.op = 0;
        const std::string when = begin.time;
        const ChainEntry first = insert_next(db, std::move(begin), when);
        if (end) {
            end->op = first.id;
            const std::string ended = end->time.empty() ? when : end->time;
            insert_next(db, std::move(*end), ended);
        }
        ++count;
    }
    // then runs inside the transaction, so it commits only with the imported entries.
    if (!then.empty()) exec(db, then, "cannot finish the import");
    t.commit();
    return count;
}

std::vector<ChainOperation> JournalChain::operations(const ChainQuery& q) const {
    const int limit = std::clamp(q.limit, 1, kChainMaxLimit);
    // No before means no upper bound on ids.
    const std::int64_t before = q.before.value_or(INT64_MAX);
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    // The most selective filter given drives the walk; the others are
    // checked on each operation it yields.
    Statement s;
    // The filter driving the walk is chosen in the order card_uid, room_number, room, operator,
    // time range, none; matches() rechecks every filter, the driving one included.
    if (q.card_uid) {
        // DISTINCT because a beginning and its end can both hold the card uid.
        s = prepare(db, "SELECT DISTINCT op FROM entries WHERE card_uid = ?1 AND op < ?2 "
                        "ORDER BY op DESC");
        bind_text(s.get(), 1, *q.card_uid);
    } else if (q.room_number) {
        s = prepare(db, "SELECT DISTINCT op FROM entries WHERE room_number = ?1 AND op < ?2 "
                        "ORDER BY op DESC");
        bind_text(s.get(), 1, *q.room_number);
    } else if (q.room) {
        s = prepare(db, "SELECT DISTINCT op FROM entries WHERE room = ?1 AND op < ?2 "
                        "ORDER BY op DESC");
        sqlite3_bind_int64(s.get(), 1, *q.room);
    } else if (q.operator_name) {
        s = prepare(db, "SELECT op FROM entries WHERE operator = ?1 AND op = id AND op < ?2 "
                        "ORDER BY op DESC");
        bind_text(s.get(), 1, *q.operator_name);
    } else if (q.from || q.to) {
        // In the order of the time index, which is the entries' order but
        // where the clock was set back.
        s = prepare(db, "SELECT id FROM entries INDEXED BY entries_time WHERE time >= ?3 AND "
                        "time <= ?4 AND op = id AND id < ?2 ORDER BY time DESC, id DESC");
        bind_text(s.get(), 3, q.from.value_or(""));
        // An absent bound binds "" or "~", which sort below and above any time text.
        bind_text(s.get(), 4, q.to.value_or("~"));
    } else {
        s = prepare(db, "SELECT id FROM entries WHERE op = id AND id < ?2 ORDER BY id DESC");
    }
    sqlite3_bind_int64(s.get(), 2, before);
    auto first = prepare(db, "SELECT " + entry_columns() + " FROM entries WHERE id = ?");
    auto end = prepare(db, "SELECT " + entry_columns() +
                               " FROM entries WHERE op = ?1 AND op <> id ORDER BY id DESC LIMIT 1");
    std::vector<ChainOperation> found;
    int rc = SQLITE_DONE;
    // Stops at limit matches; operations that matches() rejects do not count, so a narrow second
    // filter can walk many ids.
    while (static_cast<int>(found.size()) < limit && (rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        const std::int64_t op = sqlite3_column_int64(s.get(), 0);
        auto begin = step_one(db, first.get(), op);
        if (!begin) continue; // its first entry was dropped with the old ones
        ChainOperation o{std::move(*begin), step_one(db, end.get(), op)};
        if (matches(o, q)) found.push_back(std::move(o));
    }
    // Fails only when the walk stopped short of limit for a reason other than the end of rows.
    if (static_cast<int>(found.size()) < limit && rc != SQLITE_DONE)
        fail(db, "cannot look the journal up");
    return found;
}

std::int64_t JournalChain::prune(int keep_days, const std::filesystem::path& export_file) {
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.get();
    // Negative days count as 0; the cutoff is now minus days times 24 hours.
    const std::string cutoff =
        utc_time_text(clock_() - std::chrono::hours(24) * std::max(keep_days, 0));
    // The old entries are the run from the start up to the first one to keep.
    auto first_kept = prepare(db, "SELECT id FROM entries WHERE time >= ? ORDER BY id LIMIT 1");
    bind_text(first_kept.get(), 1, cutoff);
    std::int64_t anchor;
    int rc = sqlite3_step(first_kept.get());
    // The anchor is the first kept id minus 1; with no entry new enough, everything up to the head
    // goes.
    if (rc == SQLITE_ROW)
        anchor = sqlite3_column_int64(first_kept.get(), 0) - 1;
    else if (rc == SQLITE_DONE)
        anchor = chain_head(db).first;
    else
        fail(db, "cannot find the entries to keep");
    first_kept.reset();
    // An operation is kept whole: no end without its beginning.
    auto split = prepare(db, "SELECT min(op) FROM entries WHERE id > ?1 AND id <= ?1 + ?2");
    sqlite3_bind_int64(split.get(), 1, anchor);
    sqlite3_bind_int64(split.get(), 2, kOpenWindow);
    // If an entry past the anchor belongs to an operation that began at or before it, the anchor
    // moves back before that beginning: anchor 100 with entry 101 of op 98 gives 97.
    if (sqlite3_step(split.get()) == SQLITE_ROW &&
        sqlite3_column_type(split.get(), 0) != SQLITE_NULL)
        anchor = std::min<std::int64_t>(anchor, sqlite3_column_int64(split.get(), 0) - 1);
    split.reset();
    auto oldest = prepare(db, "SELECT min(id) FROM entries");
    sqlite3_step(oldest.get());
    const std::int64_t first = sqlite3_column_int64(oldest.get(), 0);
    oldest.reset();
    // min(id) is NULL on an empty table and reads as 0; with nothing at or before the anchor,
    // nothing is dropped and no file is written.
    if (first == 0 || anchor < first) return 0;

    // The export first, on disk before anything goes.
    {
        // The export is written and synced before the transaction that deletes, and it carries
        // prev so verify_export can check it alone.
        std::ofstream out(export_file, std::ios::binary | std::ios::trunc);
        if (!out) throw ChainError("journal: cannot write " + export_file.string());
        auto rows =
            prepare(db, "SELECT " + entry_columns() + " FROM entries WHERE id <= ? ORDER BY id");
        sqlite3_bind_int64(rows.get(), 1, anchor);
        std::string prev;
        auto a = prepare(db, "SELECT hash FROM journal_anchor ORDER BY id DESC LIMIT 1");
        // The first exported prev is the previous anchor's hash, or genesis before any prune.
        prev = sqlite3_step(a.get()) == SQLITE_ROW ? *column_text(a.get(), 0) : kChainGenesis;
        while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
            const ChainEntry e = read_entry(rows.get());
            write_export_entry(out, ExportFormat::jsonl, e, prev);
            prev = e.hash;
        }
        if (rc != SQLITE_DONE) fail(db, "cannot read the entries to export");
        out.flush();
        if (!out) throw ChainError("journal: cannot write " + export_file.string());
    }
    sync_file(export_file);

    // Anchor row, delete and "pruned" entry commit together; the entry's hashed anchor_id and
    // anchor_hash are what verify_chain compares with journal_anchor.
    Transaction t(db);
    const auto dropped = read_one(db, "id = ?", anchor);
    if (!dropped) throw ChainError("journal: entry " + std::to_string(anchor) + " is gone");
    auto add =
        prepare(db, "INSERT INTO journal_anchor (id, hash, time, export) VALUES (?, ?, ?, ?)");
    sqlite3_bind_int64(add.get(), 1, anchor);
    bind_text(add.get(), 2, dropped->hash);
    bind_text(add.get(), 3, utc_time_text(clock_()));
    bind_text(add.get(), 4, std::filesystem::absolute(export_file).string());
    if (sqlite3_step(add.get()) != SQLITE_DONE) fail(db, "cannot record the anchor");
    add.reset();
    auto drop = prepare(db, "DELETE FROM entries WHERE id <= ?");
    sqlite3_bind_int64(drop.get(), 1, anchor);
    if (sqlite3_step(drop.get()) != SQLITE_DONE) fail(db, "cannot drop the old entries");
    // Rows removed by the DELETE, the count prune returns.
    const std::int64_t count = sqlite3_changes(db);
    drop.reset();
    ChainEntry note;
    note.event = "pruned";
    note.operator_name = "service";
    note.operation = "prune";
    note.anchor_id = anchor;
    note.anchor_hash = dropped->hash;
    note.meaning = "entries " + std::to_string(first) + " to " + std::to_string(anchor) +
                   " were exported to " + std::filesystem::absolute(export_file).string() +
                   " and dropped";
    insert_next(db, note, utc_time_text(clock_()));
    t.commit();
    return count;
}

ChainReport verify_chain(const std::filesystem::path& path,
                         const std::function<void(std::int64_t)>& progress) {
    if (sodium_init() < 0) throw ChainError("journal: libsodium cannot start");
    if (!std::filesystem::exists(path)) throw ChainError("journal: there is no " + path.string());
    Database db = open_database(path, false);
    sqlite3* d = db.get();
    // One read transaction: a snapshot, whatever is appended meanwhile.
    exec(d, "BEGIN", "cannot start reading");
    ChainReport report;
    Walker walk(report);
    // A file without an entries table reports a holding chain of zero entries.
    if (!has_table(d, "entries")) {
        walk.finish(); // no entry was ever written
        return report;
    }
    std::int64_t anchor = 0;
    std::string anchor_hash = kChainGenesis;
    // The newest anchor row, if any, is where the walk starts.
    if (has_table(d, "journal_anchor")) {
        auto a = prepare(d, "SELECT id, hash FROM journal_anchor ORDER BY id DESC LIMIT 1");
        if (sqlite3_step(a.get()) == SQLITE_ROW) {
            anchor = sqlite3_column_int64(a.get(), 0);
            anchor_hash = column_text(a.get(), 1).value_or("");
        }
    }
    walk.start_from(anchor, anchor_hash);
    auto s = prepare(d, "SELECT " + entry_columns() + " FROM entries ORDER BY id");
    std::string tail;
    std::optional<std::pair<std::int64_t, std::string>> pruned; // the newest "pruned" entry's claim
    std::int64_t pruned_at = 0;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        // The bytes are taken as SQLite holds them, so a value of another
        // type written over a column changes them too.
        tail.clear();
        const auto raw = [&](int i) {
            return std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), i)),
                                    static_cast<std::size_t>(sqlite3_column_bytes(s.get(), i)));
        };
        const std::int64_t id = sqlite3_column_int64(s.get(), 0);
        // id, op and the columns are hashed as SQLite renders them as text, which for stored
        // integers matches std::to_string in canonical_bytes.
        add_field(tail, "id", raw(0));
        add_field(tail, "op", raw(1));
        add_field(tail, "time", raw(2));
        for (int i = 0; i < kColumnCount; ++i)
            if (sqlite3_column_type(s.get(), 3 + i) != SQLITE_NULL)
                add_field(tail, kColumns[i].name, raw(3 + i));
        const auto stored = column_text(s.get(), 3 + kColumnCount).value_or("");
        if (!walk.next(id, tail, stored)) return report;
        // Column 3 is event, first in kColumns; anchor_hash is read at the position after
        // anchor_id, so the two must stay adjacent in kColumns.
        if (column_text(s.get(), 3) == "pruned") {
            const auto at = std::find_if(std::begin(kColumns), std::end(kColumns),
                                         [](const auto& c) {
                                             return std::string_view(c.name) == "anchor_id";
                                         }) -
                            std::begin(kColumns);
            pruned = {sqlite3_column_int64(s.get(), 3 + static_cast<int>(at)),
                      column_text(s.get(), 4 + static_cast<int>(at)).value_or("")};
            pruned_at = id;
        }
        // Progress fires at each multiple of kProgressEvery checked entries.
        if (progress && report.entries % kProgressEvery == 0) progress(report.entries);
    }
    if (rc != SQLITE_DONE) fail(d, "cannot read the entries");
    // The anchor the walk began from must be the one the newest prune recorded.
    if (pruned && (pruned->first != anchor || pruned->second != anchor_hash)) {
        walk.bad(pruned_at, "entry " + std::to_string(pruned_at) + " records the anchor " +
                                std::to_string(pruned->first) + ", but the journal's anchor is " +
                                std::to_string(anchor));
        return report;
    }
    // An anchor that no surviving "pruned" entry records is itself a fault, reported at the entry
    // after the anchor.
    if (!pruned && anchor != 0) {
        walk.bad(anchor + 1, "the journal starts from an anchor (entry " + std::to_string(anchor) +
                                 ") that no entry records");
        return report;
    }
    walk.finish();
    return report;
}

std::int64_t export_chain(const std::filesystem::path& path, std::ostream& out, ExportFormat format,
                          const std::optional<std::string>& from,
                          const std::optional<std::string>& to) {
    if (!std::filesystem::exists(path)) throw ChainError("journal: there is no " + path.string());
    Database db = open_database(path, false);
    sqlite3* d = db.get();
    exec(d, "BEGIN", "cannot start reading");
    // The CSV header is written even when the file has no entries table, and the count is then 0.
    write_export_header(out, format);
    if (!has_table(d, "entries")) return 0;
    const bool anchored = has_table(d, "journal_anchor");
    // The range is a run of consecutive entries, so the export's own chain
    // can be checked: from the first entry at or after `from` to the last
    // one at or before `to`.
    std::int64_t lo = 0, hi = INT64_MAX;
    // No entry at or after from sets lo past every id, and no entry at or before to sets hi to 0;
    // either way nothing is exported.
    if (from) {
        auto s = prepare(d, "SELECT id FROM entries WHERE time >= ? ORDER BY id LIMIT 1");
        bind_text(s.get(), 1, *from);
        if (sqlite3_step(s.get()) != SQLITE_ROW)
            lo = INT64_MAX;
        else
            lo = sqlite3_column_int64(s.get(), 0);
    }
    if (to) {
        auto s = prepare(d, "SELECT id FROM entries WHERE time <= ? ORDER BY id DESC LIMIT 1");
        bind_text(s.get(), 1, *to);
        hi = sqlite3_step(s.get()) == SQLITE_ROW ? sqlite3_column_int64(s.get(), 0) : 0;
    }
    // The first line's prev is the hash just below lo, else the newest anchor's, else genesis, so
    // the export links where its range begins.
    std::string prev = kChainGenesis;
    {
        auto s = prepare(d, "SELECT hash FROM entries WHERE id < ? ORDER BY id DESC LIMIT 1");
        sqlite3_bind_int64(s.get(), 1, lo);
        if (sqlite3_step(s.get()) == SQLITE_ROW) {
            prev = column_text(s.get(), 0).value_or("");
        } else if (anchored) {
            auto a = prepare(d, "SELECT hash FROM journal_anchor ORDER BY id DESC LIMIT 1");
            if (sqlite3_step(a.get()) == SQLITE_ROW) prev = column_text(a.get(), 0).value_or("");
        }
    }
    auto s = prepare(d, "SELECT " + entry_columns() +
                            " FROM entries WHERE id >= ? AND id <= ? ORDER BY id");
    sqlite3_bind_int64(s.get(), 1, lo);
    sqlite3_bind_int64(s.get(), 2, hi);
    std::int64_t count = 0;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        const ChainEntry e = read_entry(s.get());
        write_export_entry(out, format, e, prev);
        prev = e.hash;
        ++count;
    }
    if (rc != SQLITE_DONE) fail(d, "cannot read the entries");
    return count;
}

ChainReport verify_export(std::istream& in, ExportFormat format) {
    if (sodium_init() < 0) throw ChainError("journal: libsodium cannot start");
    ChainReport report;
    Walker walk(report);
    std::vector<std::string> header;
    // A CSV with no header record is an empty export that holds.
    if (format == ExportFormat::csv && !read_csv_record(in, header)) {
        walk.finish();
        return report;
    }
    std::string line;
    std::vector<std::string> fields;
    std::int64_t number = 0;
    while (true) {
        ExportLine x;
        std::vector<std::pair<std::string, std::string>> named; // in the line's order
        if (format == ExportFormat::jsonl) {
            if (!std::getline(in, line)) break;
            // Blank lines are skipped and not counted.
            if (line.empty()) continue;
            ++number;
            // Parsing without exceptions yields a discarded value on bad JSON, which fails the
            // object check.
            const auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_object()) {
                walk.bad(0, "line " + std::to_string(number) + " is not a JSON object");
                return report;
            }
            for (const auto& [k, v] : j.items()) {
                // Only strings and integers are allowed; integers become decimal text as
                // canonical_bytes writes them.
                if (v.is_string())
                    named.emplace_back(k, v.get<std::string>());
                else if (v.is_number_integer())
                    named.emplace_back(k, std::to_string(v.get<std::int64_t>()));
                else {
                    walk.bad(0, "line " + std::to_string(number) + ": " + k +
                                    " is neither a text nor an integer");
                    return report;
                }
            }
        } else {
            if (!read_csv_record(in, fields)) break;
            ++number;
            if (fields.size() != header.size()) {
                walk.bad(0, "record " + std::to_string(number) + " has " +
                                std::to_string(fields.size()) + " fields, the header " +
                                std::to_string(header.size()));
                return report;
            }
            for (std::size_t i = 0; i < fields.size(); ++i)
                if (!fields[i].empty()) named.emplace_back(header[i], fields[i]);
        }
        const auto get = [&](std::string_view name) -> const std::string* {
            for (const auto& [k, v] : named)
                if (k == name) return &v;
            return nullptr;
        };
        for (const auto& [k, v] : named) {
            // A field name outside the entry's columns fails, so no value in a line goes unhashed.
            bool known = k == "prev" || k == "id" || k == "op" || k == "time" || k == "hash";
            for (const auto& c : kColumns)
                known = known || k == c.name;
            if (!known) {
                walk.bad(0, "line " + std::to_string(number) + " has a field \"" + k +
                                "\" that no entry has");
                return report;
            }
        }
        const auto* id = get("id");
        const auto* op = get("op");
        const auto* time = get("time");
        const auto* prev = get("prev");
        const auto* hash = get("hash");
        const auto id_value = id ? parse_int(*id) : std::nullopt;
        if (!id_value || !op || !time || !prev || !hash) {
            walk.bad(id_value.value_or(0), "line " + std::to_string(number) +
                                               " lacks one of prev, id, op, time and hash");
            return report;
        }
        add_field(x.tail, "id", *id);
        add_field(x.tail, "op", *op);
        add_field(x.tail, "time", *time);
        // Columns are added in kColumns order whatever the line's order, rebuilding the canonical
        // tail after prev.
        for (const auto& c : kColumns)
            if (const auto* v = get(c.name)) add_field(x.tail, c.name, *v);
        // The line's prev is passed as the claim; the first line's sets the walk's start.
        if (!walk.next(*id_value, x.tail, *hash, *prev)) return report;
    }
    walk.finish();
    return report;
}

} // namespace keycardd
