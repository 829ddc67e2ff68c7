// The journal's hash chain against real files: appends and lookups, the
// verify walk against each kind of tampering done with SQL on the file, the
// exports, and dropping old entries from an anchor.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "journal/chain.h"

using namespace keycardd;
using namespace std::chrono_literals;

namespace {

// Gives each test its own empty folder and, on destruction, deletes it recursively with whatever
// SQLite left beside the journal, so no test sees another's files.
class TempDir {
  public:
    TempDir() {
        // mkdtemp rewrites the six X's in place, which is why the pattern is a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/keycardd-chain-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary folder");
        path_ = pattern;
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::filesystem::path operator/(const char* name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// 2026-12-13T02:10:00Z, moved by the test.
struct TestClock {
    // The journal takes its time only from the clock function, so tests step `now` forward to put
    // exact, predictable times into entries.
    std::chrono::system_clock::time_point now =
        std::chrono::system_clock::time_point{std::chrono::seconds(1797127800)};
    ChainClock clock() {
        // The lambda holds `this`, so the TestClock must outlive every JournalChain given this
        // clock; each test declares it before the chain for that reason.
        return [this] { return now; };
    }
};

// Runs SQL through a separate connection, the way someone editing the file would, so the chain
// learns of the change only when it reads or verifies.
void sql(const std::filesystem::path& file, const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error);
    // The message is copied before sqlite3_free releases it, and the connection is closed before
    // the assertion, so a failed statement still reports its text and leaves no open handle.
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << statement << ": " << message;
}

// A copy of a journal that may be open, write-ahead log included.
void copy_journal(const std::filesystem::path& from, const std::filesystem::path& to) {
    // VACUUM INTO refuses a target that already holds a database, hence the removal; it reads
    // through a connection, so committed data still in the write-ahead log is copied too.
    std::filesystem::remove(to);
    sql(from, "VACUUM INTO '" + to.string() + "'");
}

// A key-write "begin" entry with id, op, time and hash left unset; append fills these in, as the
// next test checks.
ChainEntry begin_write(const std::string& who, std::int64_t room) {
    ChainEntry e;
    e.event = "begin";
    e.operator_name = who;
    e.client = "127.0.0.1";
    e.workstation = "desk 1";
    e.reader = "desk-rf";
    e.operation = "write-key";
    e.card = "em4150";
    e.room = room;
    e.valid_from = "2026-12-13T14:00";
    e.valid_to = "2026-12-15T12:00";
    e.record = "0100c8000000000000000000000000000000000000000000";
    return e;
}

// The entry that closes an operation; `op` names the begin entry's id, and append keeps it, which
// is how operations() pairs the two entries.
ChainEntry end_of(std::int64_t op, const std::string& uid) {
    ChainEntry e;
    e.op = op;
    e.event = "complete";
    e.result = 0;
    e.meaning = "success";
    e.card_uid = uid;
    e.verified = 1;
    return e;
}

// A journal of `operations` completed writes, alternating two operators,
// rooms 200 + i % 5, cards "uid<i>", one minute apart.
void fill(JournalChain& j, TestClock& c, int operations) {
    // Operation i gets begin entry 2i+1 and end entry 2i+2; the begin is at 02:10 plus i minutes
    // and the end 30 s later. For example, i = 3 gives entries 7 and 8, room 203 and the second
    // operator.
    for (int i = 0; i < operations; ++i) {
        const auto b = j.append(begin_write(i % 2 ? "bert" : "anna", 200 + i % 5));
        c.now += 30s;
        j.append(end_of(b.id, "uid" + std::to_string(i)));
        c.now += 30s;
    }
}

} // namespace

// Pins the hashed form: "prev" first, then each set field as name:length:value with the length in
// bytes (the accented word is 5 bytes because é takes two in UTF-8); fields left unset, such as
// client, do not appear.
TEST(Chain, TheHashedBytesAreAsDocumented) {
    ChainEntry e;
    e.id = 7;
    e.op = 6;
    e.time = "2026-12-13T02:10:00Z";
    e.event = "complete";
    e.operator_name = "anna";
    e.room = 206;
    e.meaning = "caf\xc3\xa9";
    e.verified = 1;
    const std::string prev(64, 'a');
    EXPECT_EQ(canonical_bytes(e, prev), "prev:64:" + prev +
                                            "\n"
                                            "id:1:7\nop:1:6\ntime:20:2026-12-13T02:10:00Z\n"
                                            "event:8:complete\noperator:4:anna\nroom:3:206\n"
                                            "meaning:5:caf\xc3\xa9\nverified:1:1\n");
    // sha256 of the bytes above, as Python's hashlib gives it.
    EXPECT_EQ(chain_hash(e, prev),
              "49f3e24e30b57e25534c3fa7ee462361c9bf92813f7fc6875a3ad14de3f97753");
}

TEST(Chain, EntriesLinkAndOperationsPairTheirEntries) {
    TempDir dir;
    TestClock c;
    JournalChain j(dir / "j.sqlite", c.clock());
    // The first entry links to kChainGenesis, and a begin entry's op is its own id.
    const auto b = j.append(begin_write("anna", 206));
    EXPECT_EQ(b.id, 1);
    EXPECT_EQ(b.op, 1);
    EXPECT_EQ(b.time, "2026-12-13T02:10:00Z");
    EXPECT_EQ(b.hash, chain_hash(b, kChainGenesis));
    c.now += 2s;
    const auto e = j.append(end_of(b.id, "e0123456"));
    EXPECT_EQ(e.op, 1);
    EXPECT_EQ(e.hash, chain_hash(e, b.hash));

    ChainEntry refused;
    refused.event = "refused";
    refused.operator_name = "carl";
    refused.operation = "write-key";
    refused.meaning = "a clerk may not encode keys of card type 3";
    // The refused entry starts an operation of its own that never gets an end, which is why it
    // appears first in the list below with `end` empty.
    refused.workstation = ""; // stored as null
    const auto r = j.append(refused);
    EXPECT_FALSE(j.entry(r.id)->workstation);

    // Operations come newest first by begin id: the refused entry (3) and then the write (1),
    // whose end entry is paired and carries the time 2 s later.
    const auto ops = j.operations({});
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].begin.id, 3);
    EXPECT_FALSE(ops[0].end);
    EXPECT_EQ(ops[1].begin.room, 206);
    ASSERT_TRUE(ops[1].end);
    EXPECT_EQ(ops[1].end->card_uid, "e0123456");
    EXPECT_EQ(ops[1].end->time, "2026-12-13T02:10:02Z");
}

TEST(Chain, LookupsFilterAndPage) {
    TempDir dir;
    TestClock c;
    JournalChain j(dir / "j.sqlite", c.clock());
    // With 20 operations the begin ids run from 1 to 39 in steps of 2.
    fill(j, c, 20); // operation i begins at entry 2i+1, at 02:10 + i minutes
    const auto ids = [&](ChainQuery q) {
        std::vector<std::int64_t> found;
        for (const auto& o : j.operations(q))
            found.push_back(o.begin.id);
        return found;
    };
    using V = std::vector<std::int64_t>;
    struct Case {
        const char* name;
        ChainQuery query;
        V expected;
    };
    // Worked cases: room 203 is i = 3, 8, 13, 18, which gives 7, 17, 27, 37; `before` is an
    // exclusive begin id; "uid12" is i = 12, begin 25; `from` and `to` both include their own
    // instant (02:11 keeps i = 1, and 02:12 to 02:13 keeps i = 2 and 3); room 202 with the odd-i
    // operator is i = 7 and 17.
    const Case cases[] = {
        {"newest page", {.limit = 3}, V{39, 37, 35}},
        {"next page", {.before = 35, .limit = 3}, V{33, 31, 29}},
        {"room", {.room = 203, .limit = 10}, V{37, 27, 17, 7}},
        {"room, paged", {.room = 203, .before = 27, .limit = 10}, V{17, 7}},
        {"card uid (on the end entry)", {.card_uid = "uid12"}, V{25}},
        {"operator", {.operator_name = "anna", .limit = 4}, V{37, 33, 29, 25}},
        {"from", {.from = "2026-12-13T02:27:00Z"}, V{39, 37, 35}},
        {"to", {.to = "2026-12-13T02:11:00Z"}, V{3, 1}},
        {"from and to", {.from = "2026-12-13T02:12:00Z", .to = "2026-12-13T02:13:00Z"}, V{7, 5}},
        {"room and operator", {.room = 202, .operator_name = "bert"}, V{35, 15}},
        {"room and time", {.room = 200, .from = "2026-12-13T02:20:00Z"}, V{31, 21}},
        {"nothing matches", {.room = 999}, V{}},
        {"operator unknown", {.operator_name = "zed"}, V{}},
    };
    for (const auto& k : cases)
        EXPECT_EQ(ids(k.query), k.expected) << k.name;
}

TEST(Chain, AnOperationLeftOpenEndsUnknownAtTheNextStart) {
    TempDir dir;
    TestClock c;
    {
        JournalChain j(dir / "j.sqlite", c.clock());
        fill(j, c, 2);
        // Leaving the block destroys the chain with this operation still open, as a crash would.
        j.append(begin_write("anna", 301)); // the service dies here
    }
    JournalChain j(dir / "j.sqlite", c.clock());
    // On reopening, the chain closes each open operation with an "unknown" end carrying the
    // begin's operator; the chain still verifies, and a third open finds nothing left to close.
    EXPECT_EQ(j.recovered_unknown(), 1);
    const auto ops = j.operations({.limit = 1});
    ASSERT_TRUE(ops[0].end);
    EXPECT_EQ(ops[0].end->event, "unknown");
    EXPECT_EQ(ops[0].end->operator_name, "anna");
    EXPECT_TRUE(verify_chain(dir / "j.sqlite").holds);
    JournalChain again(dir / "j.sqlite", c.clock());
    EXPECT_EQ(again.recovered_unknown(), 0);
}

TEST(Chain, AnUntouchedJournalVerifies) {
    TempDir dir;
    TestClock c;
    std::string head;
    {
        JournalChain j(dir / "j.sqlite", c.clock());
        // 10 operations make 20 entries; the head reported by verify is the hash of the last
        // entry, and bad_entry is 0 when the chain holds.
        fill(j, c, 10);
        head = j.entry(20)->hash;
    }
    const auto r = verify_chain(dir / "j.sqlite");
    EXPECT_TRUE(r.holds) << r.problem;
    EXPECT_EQ(r.entries, 20);
    EXPECT_EQ(r.head, head);
    EXPECT_EQ(r.bad_entry, 0);
}

TEST(Chain, EveryStoredValueIsCovered) {
    TempDir dir;
    TestClock c;
    const auto original = dir / "j.sqlite";
    {
        JournalChain j(original, c.clock());
        fill(j, c, 5);
        // Entry 11 is the begin after the five filled operations, so every column has a value to
        // tamper with.
        ChainEntry full = begin_write("anna", 206); // entry 11 fills every column
        full.user = "night";
        full.result = 0;
        full.meaning = "m";
        full.card_uid = "u";
        full.verified = 1;
        full.anchor_id = 1;
        full.anchor_hash = "h";
        full.room_number = "1205";
        full.reservation = "4711";
        j.append(full);
        j.append(end_of(11, "uid"));
    }
    std::vector<std::string> columns = {"id", "op", "time", "hash"};
    for (const auto& col : chain_columns())
        columns.push_back(col.name);
    for (const auto& col : columns) {
        SCOPED_TRACE(col);
        const auto copy = dir / "copy.sqlite";
        // A plain file copy is enough here because the block above has closed its connection.
        std::filesystem::copy_file(original, copy,
                                   std::filesystem::copy_options::overwrite_existing);
        // Text columns get another text; integer ones another number, or a
        // text spelling the same number.
        const std::string change = col == "id"   ? "id = 99"
                                   : col == "op" ? "op = 10"
                                                 : "\"" + col + "\" = '1' || \"" + col + "\"";
        // Whatever the column, verify must point at entry 11; changing id to 99 makes entry 11
        // missing, and changing op breaks its hash.
        sql(copy, "UPDATE entries SET " + change + " WHERE id = 11");
        const auto r = verify_chain(copy);
        EXPECT_FALSE(r.holds);
        EXPECT_EQ(r.bad_entry, 11) << r.problem;
    }
    // A null made a value, and a value made null.
    for (const char* change : {"\"user\" = 'x' WHERE id = 4", "card_uid = NULL WHERE id = 4"}) {
        const auto copy = dir / "copy.sqlite";
        std::filesystem::copy_file(original, copy,
                                   std::filesystem::copy_options::overwrite_existing);
        sql(copy, std::string("UPDATE entries SET ") + change);
        EXPECT_EQ(verify_chain(copy).bad_entry, 4) << change;
    }
}

TEST(Chain, DeletedReorderedAndRehashedEntriesAreNamed) {
    TempDir dir;
    TestClock c;
    const auto original = dir / "j.sqlite";
    {
        JournalChain j(original, c.clock());
        fill(j, c, 5);
    }
    // Every column except id, so the swap below can move contents between rows while each row
    // keeps its id.
    const std::string all_but_id = [] {
        std::string s = "op, time, hash";
        for (const auto& col : chain_columns())
            s += std::string(", \"") + col.name + "\"";
        return s;
    }();
    struct Case {
        const char* name;
        std::string sql;
        std::int64_t bad;
        const char* problem_start;
    };
    // The swap maps 3 to 6 and 6 to 3 through 9 - id, and the walk reports the first row it meets.
    // Renumbering leaves no gap, but the new entry 5 was hashed with id 6. The room change leaves
    // the stored hash as it was.
    const Case cases[] = {
        {"deleted", "DELETE FROM entries WHERE id = 4", 4, "entry 4 is missing"},
        {"first deleted", "DELETE FROM entries WHERE id = 1", 1, "entry 1 is missing"},
        {"two swapped",
         "CREATE TABLE t AS SELECT * FROM entries WHERE id IN (3, 6);"
         "UPDATE entries SET (" +
             all_but_id + ") = (SELECT " + all_but_id +
             " FROM t WHERE t.id = 9 - entries.id) WHERE id IN (3, 6);",
         3, "entry 3 does not match its hash"},
        {"renumbered after a delete",
         "DELETE FROM entries WHERE id = 5; UPDATE entries SET id = id - 1 WHERE id > 5", 5,
         "entry 5 does not match its hash"},
        {"changed and rehashed alone", "UPDATE entries SET room = 999 WHERE id = 3", 3,
         "entry 3 does not match its hash"},
    };
    for (const auto& k : cases) {
        const auto copy = dir / "copy.sqlite";
        std::filesystem::copy_file(original, copy,
                                   std::filesystem::copy_options::overwrite_existing);
        sql(copy, k.sql);
        const auto r = verify_chain(copy);
        EXPECT_FALSE(r.holds) << k.name;
        EXPECT_EQ(r.bad_entry, k.bad) << k.name << ": " << r.problem;
        // rfind from position 0 checks only that the problem text starts with the expected words;
        // more detail may follow.
        EXPECT_EQ(r.problem.rfind(k.problem_start, 0), 0u) << k.name << ": " << r.problem;
    }
}

TEST(Chain, AnEntryRehashedBreaksTheNextOne) {
    TempDir dir;
    TestClock c;
    const auto file = dir / "j.sqlite";
    {
        JournalChain j(file, c.clock());
        fill(j, c, 3);
    }
    // Someone who knows the format changes entry 2 and writes its new hash.
    ChainEntry e;
    {
        JournalChain j(file, c.clock());
        e = *j.entry(2);
        e.card_uid = "forged";
        // Entry 2 rehashed over its true predecessor matches itself, so the walk first fails at
        // entry 3, whose stored hash covers entry 2's old hash.
        e.hash = chain_hash(e, j.entry(1)->hash);
    }
    sql(file, "UPDATE entries SET card_uid = 'forged', hash = '" + e.hash + "' WHERE id = 2");
    const auto r = verify_chain(file);
    EXPECT_EQ(r.bad_entry, 3) << r.problem;
}

TEST(Chain, ATruncatedTailVerifiesButChangesTheHead) {
    TempDir dir;
    TestClock c;
    const auto file = dir / "j.sqlite";
    {
        JournalChain j(file, c.clock());
        fill(j, c, 3);
    }
    const auto before = verify_chain(file);
    // Dropping the last entries leaves every remaining link intact; only a head hash recorded
    // elsewhere shows the loss.
    sql(file, "DELETE FROM entries WHERE id >= 5");
    const auto after = verify_chain(file);
    EXPECT_TRUE(after.holds); // what the hotel's note of the head hash is for
    EXPECT_EQ(after.entries, 4);
    EXPECT_NE(after.head, before.head);
}

TEST(Chain, ExportsVerifyWithoutTheJournal) {
    TempDir dir;
    TestClock c;
    const auto file = dir / "j.sqlite";
    {
        JournalChain j(file, c.clock());
        fill(j, c, 6);
        ChainEntry odd = begin_write("anna", 206);
        // A comma, quotes and a newline exercise CSV quoting, and an invalid UTF-8 byte exercises
        // the JSON encoding; both must survive an export and still verify.
        odd.workstation = "desk, \"front\"\nline two";
        odd.meaning = std::string("bad \xff byte");
        j.append(odd);
    }
    const auto head = verify_chain(file).head;
    for (auto format : {ExportFormat::jsonl, ExportFormat::csv}) {
        SCOPED_TRACE(format == ExportFormat::csv ? "csv" : "jsonl");
        std::stringstream out;
        EXPECT_EQ(export_chain(file, out, format), 13);
        std::stringstream in(out.str());
        const auto r = verify_export(in, format);
        EXPECT_TRUE(r.holds) << r.problem;
        EXPECT_EQ(r.entries, 13);
        EXPECT_EQ(r.head, head);

        // A range is a run of whole entries that checks on its own.
        std::stringstream part;
        // The range includes both ends: entries 3 to 6, at 02:11, 02:11:30, 02:12 and 02:12:30. It
        // verifies alone, so each exported entry carries its own prev.
        EXPECT_EQ(export_chain(file, part, format, "2026-12-13T02:11:00Z", "2026-12-13T02:12:30Z"),
                  4);
        std::stringstream part_in(part.str());
        const auto p = verify_export(part_in, format);
        EXPECT_TRUE(p.holds) << p.problem;
        EXPECT_EQ(p.entries, 4);

        // One changed character in the room of entry 3 is found.
        std::string text = out.str();
        // Room 201 is i = 1, whose begin is entry 3, the first place where that value appears.
        const auto at = text.find(format == ExportFormat::csv ? ",201," : "\"room\":201");
        ASSERT_NE(at, std::string::npos);
        text.replace(text.find("201", at), 3, "207");
        std::stringstream changed(text);
        const auto bad = verify_export(changed, format);
        EXPECT_FALSE(bad.holds);
        EXPECT_EQ(bad.bad_entry, 3) << bad.problem;
    }
}

TEST(Chain, AnExportLineIsPlainJson) {
    TempDir dir;
    TestClock c;
    const auto file = dir / "j.sqlite";
    {
        JournalChain j(file, c.clock());
        fill(j, c, 1);
    }
    std::stringstream out;
    export_chain(file, out, ExportFormat::jsonl);
    std::string first;
    std::getline(out, first);
    const auto j = nlohmann::json::parse(first);
    EXPECT_EQ(j["prev"], kChainGenesis);
    EXPECT_EQ(j["id"], 1);
    EXPECT_EQ(j["room"], 200);
    EXPECT_EQ(j["operator"], "anna");
    // Unset fields are left out of the export line, as they are left out of the hashed bytes.
    EXPECT_FALSE(j.contains("user"));
    EXPECT_EQ(j["hash"].get<std::string>().size(), 64u);
}

TEST(Chain, OldEntriesDropFromAnAnchorTheChainRecords) {
    TempDir dir;
    TestClock c;
    const auto file = dir / "j.sqlite";
    const auto dropped = dir / "old.jsonl";
    JournalChain j(file, c.clock());
    fill(j, c, 3); // 02:10 to 02:12:30
    // Ten days separate the three old operations from the two entries appended next.
    c.now += 24h * 10;
    const auto kept = j.append(begin_write("bert", 404));
    c.now += 1s;
    j.append(end_of(kept.id, "new"));
    // The six old entries (ids 1 to 6) go to `dropped`, id 6 becomes the anchor, and the chain
    // records a "pruned" entry carrying that anchor.
    EXPECT_EQ(j.prune(5, dropped), 6);

    auto r = verify_chain(file);
    EXPECT_TRUE(r.holds) << r.problem;
    EXPECT_EQ(r.anchor, 6);
    EXPECT_EQ(r.entries, 3); // the two kept and the note of the prune
    const auto note = j.operations({.limit = 1})[0].begin;
    EXPECT_EQ(note.event, "pruned");
    EXPECT_EQ(note.anchor_id, 6);
    EXPECT_EQ(j.operations({.room = 404})[0].end->card_uid, "new");

    // The dropped entries are in the export and check there.
    std::ifstream in(dropped);
    const auto e = verify_export(in, ExportFormat::jsonl);
    EXPECT_TRUE(e.holds) << e.problem;
    EXPECT_EQ(e.entries, 6);

    // The chain goes on from the new head, and a second prune from the anchor.
    j.append(begin_write("anna", 101));
    EXPECT_TRUE(verify_chain(file).holds);
    // A second prune finds nothing older than the kept entries, so it drops nothing.
    EXPECT_EQ(j.prune(5, dir / "none.jsonl"), 0);

    // The anchor cannot be moved or removed without the walk seeing it.
    const auto copy = dir / "copy.sqlite";
    // `j` is still open here, so the copy goes through VACUUM INTO to include data still in the
    // write-ahead log.
    copy_journal(file, copy);
    sql(copy, "DELETE FROM journal_anchor");
    EXPECT_FALSE(verify_chain(copy).holds);
    copy_journal(file, copy);
    sql(copy, "UPDATE journal_anchor SET id = 5");
    EXPECT_FALSE(verify_chain(copy).holds);
}

TEST(Chain, AnOperationIsNotSplitByAPrune) {
    TempDir dir;
    TestClock c;
    const auto file = dir / "j.sqlite";
    JournalChain j(file, c.clock());
    fill(j, c, 2);
    const auto b = j.append(begin_write("anna", 300)); // begun before the cut...
    c.now += 24h * 10;
    j.append(end_of(b.id, "late")); // ...ended after it
    // Only the two complete old operations (4 entries) go; the old begin stays with its late end,
    // so the pair is still found after the prune.
    EXPECT_EQ(j.prune(5, dir / "old.jsonl"), 4);
    EXPECT_EQ(j.operations({.room = 300})[0].end->card_uid, "late");
    EXPECT_TRUE(verify_chain(file).holds);
}

TEST(Chain, TwoWritersOnOneFileKeepOneChain) {
    TempDir dir;
    TestClock c1, c2;
    const auto file = dir / "j.sqlite";
    // Two chains on one file, each with its own clock, append from two threads; every append must
    // link to whatever head the other writer just added, or verify would find a broken link.
    JournalChain a(file, c1.clock());
    JournalChain b(file, c2.clock());
    std::thread other([&] {
        for (int i = 0; i < 100; ++i)
            b.append(begin_write("bert", 2));
    });
    for (int i = 0; i < 100; ++i)
        a.append(begin_write("anna", 1));
    other.join();
    const auto r = verify_chain(file);
    EXPECT_TRUE(r.holds) << r.problem;
    EXPECT_EQ(r.entries, 200);
}
