// The journal's typed API on the hash chain: one entry per operation as the
// API shows it, events noted at once, a journal kept in the earlier
// one-row-per-operation table moving into the chain, old entries dropped;
// and the config keys of the operators' module.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "config.h"
#include "journal.h"
#include "journal/chain.h"
#include "operators/module.h"

using namespace keycardd;

namespace {

// Holds a unique folder under /tmp for one test and removes it with all its files when it goes out
// of scope.
class TempDir {
  public:
    TempDir() {
        // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array rather
        // than a string literal.
        char pattern[] = "/tmp/keycardd-journal-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary folder");
        path_ = pattern;
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::filesystem::path operator/(const char* name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

void sql(const std::filesystem::path& file, const char* statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    const int rc = sqlite3_exec(db, statement, nullptr, nullptr, nullptr);
    // The error text is taken before sqlite3_close, because the message belongs to the open
    // connection.
    const std::string error = sqlite3_errmsg(db);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << error;
}

} // namespace

TEST(Journal, AnOperationIsOneEntryWhateverItsEntriesUnderneath) {
    TempDir dir;
    Journal j(dir / "j.sqlite");
    // begin opens an operation and returns its id. finish with that id later completes the same
    // operation, and the API shows the pair as one entry.
    const auto write = j.begin({.client = "127.0.0.1",
                                .workstation = "desk 2",
                                .reader = "desk-rf",
                                .operation = "write-key",
                                .card = "em4150",
                                .room = 206,
                                .valid_from = "2026-12-13T14:00",
                                .valid_to = "2026-12-15T12:00",
                                .record = {},
                                .room_number = {},
                                .reservation = {},
                                .operator_name = "anna"});
    j.finish(write, {.result = 0,
                     .meaning = "success",
                     .card_uid = "1A2B3C4D",
                     .verified = true,
                     .room = 206,
                     .valid_from = {},
                     .valid_to = {},
                     .record = std::string(48, 'A'),
                     .room_number = {}});
    // This read begins with no room; the room it found arrives with finish, and the entry then
    // shows 206.
    const auto read = j.begin({.client = "PMS 127.0.0.1:5010",
                               .workstation = "FO1",
                               .reader = "desk-rf",
                               .operation = "pms-read-key",
                               .card = "em4150",
                               .room = std::nullopt,
                               .valid_from = {},
                               .valid_to = {},
                               .record = {},
                               .room_number = {},
                               .reservation = {},
                               .operator_name = "pms",
                               .user = "NIGHT"});
    j.finish(read, {.result = 0,
                    .meaning = "success",
                    .card_uid = "1A2B3C4D",
                    .verified = std::nullopt,
                    .room = 206,
                    .valid_from = "2026-12-13T14:00",
                    .valid_to = {},
                    .record = {},
                    .room_number = {}});
    JournalStart carl;
    carl.client = "127.0.0.1";
    carl.operation = "write-key";
    carl.operator_name = "carl";
    // note writes an event at once with the given outcome and message, and returns its id without
    // waiting for a finish.
    const auto refused = j.note("refused", carl, "a clerk may not encode keys of card type 3");

    // entries(10) returns at most ten entries, newest first: the refusal, the read, then the
    // write.
    const auto all = j.entries(10);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].id, refused);
    EXPECT_EQ(all[0].outcome, "refused");
    EXPECT_EQ(all[0].operator_name, "carl");
    EXPECT_EQ(all[0].meaning, "a clerk may not encode keys of card type 3");
    // An event carries no card result, so `result` is empty.
    EXPECT_FALSE(all[0].result);
    EXPECT_EQ(all[1].id, read);
    EXPECT_EQ(all[1].room, 206); // what the read found
    EXPECT_EQ(all[1].valid_from, "2026-12-13T14:00");
    EXPECT_EQ(all[1].user, "NIGHT");
    EXPECT_EQ(all[2].id, write);
    EXPECT_EQ(all[2].outcome, "complete");
    EXPECT_EQ(all[2].record, std::string(48, 'A'));
    EXPECT_EQ(all[2].verified, true);
    EXPECT_EQ(all[2].workstation, "desk 2");
    // finish throws for an event id and for an id the journal never gave out.
    EXPECT_THROW(j.finish(refused, {}), JournalError); // an event has no end
    EXPECT_THROW(j.finish(99, {}), JournalError);

    const auto by = [&](JournalFilter f) {
        std::vector<std::int64_t> ids;
        for (const auto& e : j.entries(f))
            ids.push_back(e.id);
        return ids;
    };
    // The room filter finds the read through the room its finish reported, not the empty room it
    // began with.
    EXPECT_EQ(by({.room = 206}), (std::vector<std::int64_t>{read, write}));
    EXPECT_EQ(by({.operator_name = "pms"}), std::vector<std::int64_t>{read});
    // Both operations share this card UID; with limit 1 only the newest of them, the read, is
    // kept.
    EXPECT_EQ(by({.card_uid = "1A2B3C4D", .limit = 1}), std::vector<std::int64_t>{read});
}

TEST(Journal, RowsOfTheEarlierTableMoveIntoTheChain) {
    TempDir dir;
    const auto file = dir / "j.sqlite";
    // Builds a journal in the earlier table, with one row per operation. Row 1 finished complete;
    // row 2 has no result and no finish time.
    sql(file, R"sql(
CREATE TABLE journal (
    id INTEGER PRIMARY KEY AUTOINCREMENT, time TEXT NOT NULL, client TEXT NOT NULL,
    workstation TEXT NOT NULL DEFAULT '', reader TEXT NOT NULL, operation TEXT NOT NULL,
    card TEXT NOT NULL, outcome TEXT NOT NULL, card_uid TEXT NOT NULL DEFAULT '', room INTEGER,
    valid_from TEXT NOT NULL DEFAULT '', valid_to TEXT NOT NULL DEFAULT '',
    record TEXT NOT NULL DEFAULT '', result INTEGER, meaning TEXT NOT NULL DEFAULT '',
    verified INTEGER, finished TEXT);
INSERT INTO journal VALUES
  (1, '2026-01-02T10:00:00Z', '127.0.0.1', 'desk 1', 'desk-rf', 'write-key', 'em4150',
   'complete', '1A2B3C4D', 101, '2026-01-02T14:00', '2026-01-04T12:00', 'AB', 0, 'success', 1,
   '2026-01-02T10:00:01Z'),
  (2, '2026-01-03T11:00:00Z', 'PMS 10.0.0.5:5010', '', 'desk-rf', 'pms-new-key', 'em4150',
   'unknown', '', 102, '', '', '', NULL, '', NULL, NULL);
)sql");
    {
        // Opening the journal moves the old rows into the chain.
        Journal j(file);
        const auto all = j.entries(10);
        ASSERT_EQ(all.size(), 2u);
        // all[1] is the older row 1. The row has no operator column; it comes out as "service",
        // while the PMS row comes out as "pms".
        EXPECT_EQ(all[1].time, "2026-01-02T10:00:00Z");
        EXPECT_EQ(all[1].operator_name, "service");
        EXPECT_EQ(all[1].outcome, "complete");
        EXPECT_EQ(all[1].card_uid, "1A2B3C4D");
        EXPECT_EQ(all[1].verified, true);
        EXPECT_EQ(all[0].operator_name, "pms");
        EXPECT_EQ(all[0].outcome, "unknown");
        EXPECT_EQ(all[0].room, 102);
    }
    // A second open must not move the rows again, so the count stays at two.
    Journal again(file); // moved once
    EXPECT_EQ(again.entries(10).size(), 2u);
    const auto report = verify_chain(file);
    EXPECT_TRUE(report.holds) << report.problem;
    // The two operations shown above are four entries in the chain, and the chain still verifies.
    EXPECT_EQ(report.entries, 4);
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM journal_imported", -1, &s, nullptr);
    EXPECT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), 2); // the old rows are kept as they were
    sqlite3_finalize(s);
    sqlite3_close(db);
}

TEST(Journal, OldEntriesAreExportedThenDropped) {
    TempDir dir;
    const auto file = dir / "j.sqlite";
    {
        JournalChain chain(file);
        // ++day runs before use, so the three calls write days 1 to 3 and rooms 101 to 103. The
        // fourth call returns false, which ends the import.
        int day = 0;
        chain.import([&](ChainEntry& b, std::optional<ChainEntry>& end) {
            if (day == 3) return false;
            b.time = "2020-01-0" + std::to_string(++day) + "T10:00:00Z";
            b.event = "begin";
            b.room = 100 + day;
            // Setting end gives each imported operation a closing "complete" entry, so the import
            // adds six entries in all.
            end = ChainEntry{};
            end->event = "complete";
            end->result = 0;
            return true;
        });
    }
    Journal j(file);
    // This operation is begun now, so it is newer than any 30-day limit.
    j.begin({.client = "127.0.0.1",
             .workstation = {},
             .reader = "desk-rf",
             .operation = "write-key",
             .card = "em4150",
             .room = 206,
             .valid_from = {},
             .valid_to = {},
             .record = {},
             .room_number = {},
             .reservation = {}});
    // The three operations from 2020 are six entries. All are written to old.jsonl and then
    // dropped, and the count returned is six.
    EXPECT_EQ(j.drop_older_than(30, dir / "old.jsonl"), 6);
    EXPECT_EQ(j.entries({.room = 101}).size(), 0u);
    EXPECT_EQ(j.entries({.room = 206}).size(), 1u);
    // The chain must still verify after its oldest entries are removed, and the export of the
    // dropped entries must verify on its own.
    EXPECT_TRUE(verify_chain(file).holds);
    std::ifstream old(dir / "old.jsonl");
    EXPECT_TRUE(verify_export(old, ExportFormat::jsonl).holds);
}

TEST(Journal, TheModuleKeysAreChecked) {
    const std::string reader = "[[reader]]\nname = \"a\"\nkind = \"rf\"\nport = \"COM1\"\n";
    // Adding the keys of the access extension lets the parser accept the module's settings next to
    // the core ones.
    const auto keys = config_keys({access_extension()});
    const Config good = parse_config(
        "clerk_card_types = [1, 4]\nsession_idle_minutes = 15\njournal_keep_days = 3650\n" + reader,
        "/etc/k.toml", keys);
    const AccessSettings s = access_settings(good);
    EXPECT_EQ(s.clerk_card_types, (std::vector<int>{1, 4}));
    // session_idle is held in seconds, so 15 minutes reads back as 900.
    EXPECT_EQ(s.session_idle.count(), 15 * 60);
    EXPECT_EQ(s.journal_keep_days, 3650);
    const AccessSettings defaults = access_settings(parse_config(reader, "/etc/k.toml", keys));
    EXPECT_EQ(defaults.clerk_card_types, std::vector<int>{1});
    // With no key given, the idle limit is 480 minutes, and clerks get only card type 1.
    EXPECT_EQ(defaults.session_idle.count(), 480 * 60);
    // Fractions of a minute are accepted: 0.05 minutes is 3 seconds.
    EXPECT_EQ(
        access_settings(parse_config("session_idle_minutes = 0.05\n" + reader, "/etc/k.toml", keys))
            .session_idle.count(),
        3);
    // With no journal_keep_days, the setting stays empty rather than taking a default.
    EXPECT_FALSE(defaults.journal_keep_days);
    struct Case {
        const char* line;
        const char* says;
    };
    // Each bad line must make parse_config throw a ConfigError whose text names the rule broken.
    // These rules are card types from 0 to 255, an idle limit above 0 up to 43200 minutes, and
    // keep days from 1 to 36500.
    const Case cases[] = {
        {"clerk_card_types = 1", "clerk_card_types must be a list of card types"},
        {"clerk_card_types = [1, 256]", "each card type is an integer 0 to 255"},
        {"clerk_card_types = [\"1\"]", "each card type is an integer 0 to 255"},
        {"session_idle_minutes = 0", "session_idle_minutes must lie above 0 and at most 43200"},
        {"session_idle_minutes = \"8h\"", "session_idle_minutes must be a number of minutes"},
        {"journal_keep_days = -1", "journal_keep_days must lie in 1 to 36500"},
    };
    for (const auto& c : cases) {
        try {
            parse_config(std::string(c.line) + "\n" + reader, "/etc/k.toml", keys);
            // Reached only when the bad line was accepted, which fails the case.
            ADD_FAILURE() << c.line;
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}
