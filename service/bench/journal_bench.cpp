// The journal at hotel scale. Writes a journal of N entries (at most 20
// million) as a large hotel would over years: 500 rooms, 20,000 cards, 40
// operators, a card operation every minute or so, each its beginning and its
// end. Then times what a front desk and an auditor do with it: the newest
// page, a lookup by room, by card and by operator, one append, an operator
// check, and the verify walk; and reports the bytes per entry.
//
//   journal_bench FILE [ENTRIES]     # ENTRIES defaults to 10,000,000
//
// FILE is created (an existing one is replaced). The entries are written in
// large transactions without waiting for the disk, which only the generator
// does; their hashes are computed as the service computes them. With
// JOURNAL_BENCH_REUSE set, FILE is measured as it is (a second, warm run).
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "journal/chain.h"
#include "operators/operators.h"

using namespace keycardd;
using Clock = std::chrono::steady_clock;

namespace {

// The largest ENTRIES main accepts.
constexpr long long kMaxEntries = 20'000'000;
// Rooms are numbered 100 to 599.
constexpr int kRooms = 500;
// Card UIDs run from hex_uid(0) to hex_uid(19999).
constexpr int kCards = 20000;
constexpr int kOperators = 40;
// Runs per lookup timing, from which time_runs takes median, p95 and max.
constexpr int kLookups = 200;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// SQLITE_DONE and SQLITE_ROW also pass, so the same check serves sqlite3_step. Any other code
// prints SQLite's message and ends the process with status 2.
void check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "journal_bench: %s: %s\n", what, sqlite3_errmsg(db));
        std::exit(2);
    }
}

// An empty optional binds NULL. Text is bound with SQLITE_TRANSIENT, so SQLite copies it before
// the entry goes away.
void bind_value(sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
    if (v)
        sqlite3_bind_text(s, i, v->c_str(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
    else
        sqlite3_bind_null(s, i);
}

void bind_value(sqlite3_stmt* s, int i, const std::optional<std::int64_t>& v) {
    if (v)
        sqlite3_bind_int64(s, i, *v);
    else
        sqlite3_bind_null(s, i);
}

// Always "e" plus seven lowercase hex digits, so 255 gives "e00000ff". The generator and the card
// lookups share it, so lookups hit UIDs that exist.
std::string hex_uid(std::uint32_t n) {
    char text[16];
    std::snprintf(text, sizeof text, "e%07x", n);
    return text;
}

// Inserts rows with plain SQL rather than through JournalChain::append, but hashes each one with
// chain_hash over the previous hash, so the file verifies like one the service wrote.
void generate(const std::filesystem::path& file, long long entries) {
    // Removing the write-ahead log and shared-memory files too keeps a stale log from being
    // applied to the new database.
    std::filesystem::remove(file);
    std::filesystem::remove(file.string() + "-wal");
    std::filesystem::remove(file.string() + "-shm");
    { JournalChain create(file); } // the schema and indexes, as the service makes them
    // The JournalChain above has closed at the end of its scope before this raw connection opens.
    sqlite3* db = nullptr;
    check(sqlite3_open(file.c_str(), &db), db, "open");
    // synchronous=OFF skips waiting for the disk. A negative cache_size is in KiB, here 256 MiB.
    check(sqlite3_exec(db, "PRAGMA synchronous=OFF; PRAGMA cache_size=-262144", nullptr, nullptr,
                       nullptr),
          db, "pragma");
    // Columns and placeholders follow chain_columns() in the same order the binding loop walks it.
    // Placeholder 4 onward therefore lines up with each chain column, with id, op and time at 1 to
    // 3 and hash last.
    std::string columns = "id, op, time";
    std::string marks = "?, ?, ?";
    for (const auto& c : chain_columns()) {
        columns += std::string(", \"") + c.name + "\"";
        marks += ", ?";
    }
    const std::string sql = "INSERT INTO entries (" + columns + ", hash) VALUES (" + marks + ", ?)";
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db, sql.c_str(), -1, &insert, nullptr), db, "prepare");

    // The fixed seed makes every generated file the same for the same ENTRIES.
    std::mt19937 rng(20261213);
    // Ten years back from 2026-12-13, one operation every ~63 s for 10M entries.
    auto time = std::chrono::system_clock::time_point{std::chrono::seconds(1797127800)} -
                std::chrono::hours(24 * 3652);
    // Each operation is a begin and a complete entry, so entries/2 operations span 3652 days at 2
    // × 3652 × 86400 / entries seconds each. That is 63 for 10,000,000 and 31 for 20,000,000, and
    // never less than 1.
    const auto step = std::chrono::seconds(std::max<long long>(1, 3652LL * 86400 * 2 / entries));
    // Each hash feeds the next, so rows must be hashed in id order starting from kChainGenesis.
    std::string prev = kChainGenesis;
    const auto started = Clock::now();
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    // Keeps the last begin entry so the complete after it carries the same operator.
    ChainEntry begin;
    for (long long id = 1; id <= entries; ++id) {
        ChainEntry e;
        e.id = id;
        // Odd ids begin an operation and the next even id completes it, and both carry the begin's
        // id as op: ids 7 and 8 share op 7.
        const bool first = id % 2 == 1;
        e.op = first ? id : id - 1;
        e.time = utc_time_text(time);
        if (first) {
            const int room = 100 + static_cast<int>(rng() % kRooms);
            e.event = "begin";
            e.operator_name = "clerk" + std::to_string(rng() % kOperators);
            e.client = "127.0.0.1";
            e.workstation = "desk " + std::to_string(1 + rng() % 4);
            e.reader = "desk-rf";
            e.operation = "write-key";
            e.card = "em4150";
            e.room = room;
            e.valid_from = e.time.substr(0, 16);
            e.valid_to = utc_time_text(time + std::chrono::hours(48)).substr(0, 16);
            e.record =
                "01" + std::to_string(room) + "000000000000000000000000000000000000000000000";
            // "01", a three-digit room and 45 zeros make 50 characters, which resize cuts to 48.
            e.record->resize(48, '0');
            begin = e;
            time += std::chrono::seconds(2);
        } else {
            e.event = "complete";
            e.operator_name = begin.operator_name;
            e.result = 0;
            e.meaning = "success";
            e.card_uid = hex_uid(static_cast<std::uint32_t>(rng() % kCards));
            e.verified = 1;
            // The begin already moved time on 2 s, so adding step minus 2 makes each operation
            // span exactly step.
            time += step - std::chrono::seconds(2);
        }
        e.hash = chain_hash(e, prev);
        prev = e.hash;
        // Resetting before rebinding reuses one prepared statement for every row.
        sqlite3_reset(insert);
        sqlite3_bind_int64(insert, 1, e.id);
        sqlite3_bind_int64(insert, 2, e.op);
        sqlite3_bind_text(insert, 3, e.time.c_str(), -1, SQLITE_TRANSIENT);
        int at = 4;
        for (const auto& c : chain_columns()) {
            if (c.text)
                bind_value(insert, at, e.*c.text);
            else
                bind_value(insert, at, e.*c.integer);
            ++at;
        }
        sqlite3_bind_text(insert, at, e.hash.c_str(), -1, SQLITE_TRANSIENT);
        check(sqlite3_step(insert), db, "insert");
        // A commit every 200,000 rows keeps each transaction bounded, with progress printed every
        // 1,000,000.
        if (id % 200000 == 0) {
            check(sqlite3_exec(db, "COMMIT; BEGIN", nullptr, nullptr, nullptr), db, "commit");
            if (id % 1000000 == 0)
                std::fprintf(stderr, "  %lld entries, %.0f s\n", id, ms_since(started) / 1000);
        }
    }
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    sqlite3_finalize(insert);
    // The TRUNCATE checkpoint moves the log into the main file and empties it, so main's file_size
    // covers all the data.
    check(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), db,
          "checkpoint");
    sqlite3_close(db);
    std::printf("generated %lld entries in %.1f s\n", entries, ms_since(started) / 1000);
}

struct Figures {
    double median = 0, p95 = 0, max = 0;
};

// Runs must be at least 1. After sorting, the median is index n/2 and p95 is index n*95/100: 200
// runs give 100 and 190, and 10 runs give 5 and 9, the max.
template <class F> Figures time_runs(int runs, F&& f) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        f(i);
        ms.push_back(ms_since(start));
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back()};
}

void report(const char* what, const Figures& f) {
    std::printf("%-34s median %7.3f ms  p95 %7.3f ms  max %7.3f ms\n", what, f.median, f.p95,
                f.max);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: journal_bench FILE [ENTRIES]\n");
        return 2;
    }
    const std::filesystem::path file = argv[1];
    // atoll gives 0 for text that isn't a number, which the range check then refuses.
    const long long entries = argc > 2 ? std::atoll(argv[2]) : 10'000'000;
    if (entries < 2 || entries > kMaxEntries) {
        std::fprintf(stderr, "journal_bench: ENTRIES must lie in 2 to %lld\n", kMaxEntries);
        return 2;
    }
    // With JOURNAL_BENCH_REUSE set, ENTRIES should match the file, since bytes per entry and the
    // deep-page cursor both use it.
    if (!std::getenv("JOURNAL_BENCH_REUSE")) generate(file, entries);
    const auto bytes = std::filesystem::file_size(file);
    std::printf("file %.1f MB, %.1f bytes per entry (data and indexes)\n", bytes / 1e6,
                static_cast<double>(bytes) / static_cast<double>(entries));

    JournalChain journal(file);
    std::mt19937 rng(7);
    // Anything but exactly 50 operations ends the run with status 3.
    const auto newest = time_runs(kLookups, [&](int) {
        if (journal.operations({.limit = 50}).size() != 50) std::exit(3);
    });
    report("newest page (50 operations)", newest);
    const auto room = time_runs(kLookups, [&](int) {
        const auto found =
            journal.operations({.room = 100 + static_cast<int>(rng() % kRooms), .limit = 50});
        // An empty result for a random room ends the run with status 3. The card and operator
        // lookups below check nothing.
        if (found.empty()) std::exit(3);
    });
    report("room, newest 50", room);
    const auto card = time_runs(kLookups, [&](int) {
        journal.operations(
            {.card_uid = hex_uid(static_cast<std::uint32_t>(rng() % kCards)), .limit = 50});
    });
    report("card uid, newest 50", card);
    const auto who = time_runs(kLookups, [&](int) {
        journal.operations(
            {.operator_name = "clerk" + std::to_string(rng() % kOperators), .limit = 50});
    });
    report("operator, newest 50", who);
    // Twenty runs cycle through nine day strings by i % 9.
    const auto day = time_runs(20, [&](int i) {
        const std::string d = "2025-0" + std::to_string(1 + i % 9) + "-15T";
        journal.operations({.from = d + "00:00:00Z", .to = d + "23:59:59Z", .limit = 50});
    });
    report("one day (from, to), newest 50", day);
    const auto deep = time_runs(20, [&](int i) {
        // before = entries / 3 starts the page about a third of the way into the ids.
        journal.operations({.room = 100 + i, .before = entries / 3, .limit = 50});
    });
    report("room, a page from years back", deep);
    // Each of the 50 appends adds a "refused" entry to the chain, which the verify below walks as
    // well.
    const auto append = time_runs(50, [&](int) {
        ChainEntry e;
        e.event = "refused";
        e.operator_name = "bench";
        journal.append(e);
    });
    report("append (synchronous, one entry)", append);

    // The operator check each request makes: its token looked up by hash.
    OperatorStore operators(file);
    // The clock-derived suffix makes a clash with an operator already in a reused file unlikely.
    // The operator is removed at the end.
    const std::string name =
        "bench" + std::to_string(Clock::now().time_since_epoch().count() % 100000);
    const std::string token = operators.add(name, Role::clerk);
    // by_token must find the token add returned; a miss ends the run with status 3.
    const auto check = time_runs(1000, [&](int) {
        if (!operators.by_token(token)) std::exit(3);
    });
    report("operator check (token)", check);
    operators.set_password(name, "a password of some length");
    const auto login = time_runs(10, [&](int) {
        if (!operators.check_password(name, "a password of some length")) std::exit(3);
    });
    report("password check (Argon2id, sign-in)", login);
    operators.remove(name);

    const auto start = Clock::now();
    // The verify walks the whole file including the appends, and the exit status is 0 only when
    // the chain holds.
    const ChainReport r = verify_chain(file);
    const double seconds = ms_since(start) / 1000;
    std::printf("verify: %s, %lld entries in %.1f s, %.0f entries/s\nhead %s\n",
                r.holds ? "holds" : r.problem.c_str(), static_cast<long long>(r.entries), seconds,
                static_cast<double>(r.entries) / seconds, r.head.c_str());
    return r.holds ? 0 : 1;
}
