// The journal of a real keycardd on the simulators: who made each entry,
// the lookups over HTTP, and `keycardd journal verify` against copies of
// the journal changed with the sqlite3 program.
#include <cstdio>

#include "service_fixture.h"

using namespace keycardd_test;

namespace {

// status stays -1 when popen fails or the command ends without a normal exit, so a check against 0
// or 1 also fails in those cases.
struct Output {
    int status = -1;
    std::string text;
};

// Runs a shell command line and gathers its standard output.
Output shell(const std::string& command) {
    Output out;
    // popen runs the line through the shell, which lets callers put redirections such as "> file"
    // in the command.
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buffer[4096];
    std::size_t n;
    // Reads in 4096-byte chunks until fread returns 0, so output of any length is kept whole.
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
        out.text.append(buffer, n);
    const int status = pclose(p);
    // pclose gives a wait status, not an exit code; only a normal exit yields the code the program
    // returned, and death by a signal maps to -1.
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

std::string quoted(const std::filesystem::path& p) {
    // Single quotes keep a path with spaces as one shell word.
    return "'" + p.string() + "'";
}

} // namespace

TEST_F(ServiceTest, JournalEntriesNameTheirOperatorAndFilter) {
    start();
    // Two writes and one read give three operations, which the listing below must show as three
    // entries.
    ASSERT_EQ(post_key(key_body("desk-em", "em4150", 206)).first, 201);
    ASSERT_EQ(post_key(key_body("desk-t5", "t5557", 207)).first, 201);
    ASSERT_EQ(get("/v1/readers/desk-em/key?card=em4150").first, 200);

    // Returns the entry ids in the order the service lists them. On a status other than 200 it
    // records a failure and returns an empty list.
    const auto ids = [&](const std::string& query) {
        auto [status, body] = get("/v1/journal" + query);
        std::vector<int> found;
        if (status != 200) {
            ADD_FAILURE() << query << ": " << status << " " << body.dump();
            return found;
        }
        for (const auto& e : body["entries"])
            found.push_back(e["id"].get<int>());
        return found;
    };
    const auto all = ids("");
    ASSERT_EQ(all.size(), 3u);
    const auto listed = get("/v1/journal").second;
    for (const auto& e : listed["entries"]) {
        EXPECT_EQ(e["operator"], "service") << e.dump();
        EXPECT_EQ(e["outcome"], "complete") << e.dump();
    }
    // Entries are listed newest first, so the read comes first, then the t5 write, then the em4150
    // write.
    const int read = all[0], t5 = all[1], em = all[2];
    struct Case {
        std::string query;
        std::vector<int> expected;
    };
    // The `limit=2` case keeps the two newest matches. `before=<id>` keeps only entries older than
    // that id, so room 206 before the read leaves the em4150 write.
    const Case cases[] = {
        {"?room=206", {read, em}}, // the read found room 206 on the card
        {"?room=207", {t5}},
        {"?card_uid=1A2B3C4D", {read, em}},
        {"?operator=service&limit=2", {read, t5}},
        {"?operator=anna", {}},
        {"?room=206&card_uid=55667788", {}},
        {"?from=2000-01-01&to=2999-12-31T23:59", {read, t5, em}},
        {"?to=2000-01-01", {}},
        {"?room=206&before=" + std::to_string(read), {em}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ids(c.query), c.expected) << c.query;
    // Each malformed value must be refused with 400: a word for a date, a word for a room, and
    // hour 25.
    for (const char* bad : {"?from=yesterday", "?room=two", "?to=2026-12-13T25"}) {
        auto [status, body] = get(std::string("/v1/journal") + bad);
        EXPECT_EQ(status, 400) << bad << ": " << body.dump();
    }
}

TEST_F(ServiceTest, JournalVerifyNamesTheEntryChangedBehindItsBack) {
    start();
    for (int room : {101, 102, 103})
        ASSERT_EQ(post_key(key_body("desk-em", "em4150", room)).first, 201);
    // The daemon must stop with exit status 0 before its journal file is copied, so the copy holds
    // every finished entry.
    ASSERT_EQ(daemon_->stop(SIGTERM), 0);
    const auto journal = dir_ / "journal.sqlite";
    const auto copy = dir_ / "copy.sqlite";
    // This config names copy.sqlite as its journal with one reader, so `journal verify` checks the
    // copy and never the daemon's own file.
    std::ofstream(dir_ / "copy.toml") << "journal = \"copy.sqlite\"\n"
                                         "[[reader]]\nname = \"r\"\nkind = \"rf\"\nport = "
                                         "\"COM1\"\n";
    const std::string verify =
        std::string(KEYCARDD_PATH) + " --config " + quoted(dir_ / "copy.toml") + " journal verify";

    std::filesystem::copy_file(journal, copy);
    const Output clean = shell(verify);
    EXPECT_EQ(clean.status, 0) << clean.text;
    // Three writes make six entries, one when each operation begins and one when it ends.
    EXPECT_NE(clean.text.find("holds: 6 entries"), std::string::npos) << clean.text;
    // Keeps the 64 characters after "head " from the untouched journal's report, to look for them
    // later in the reports on exports.
    const std::string head = clean.text.substr(clean.text.find("head ") + 5, 64);

    struct Case {
        const char* name;
        const char* sql;
        const char* says;
    };
    // Each case changes one thing in a fresh copy. Verify must then exit with 1 and name the entry
    // that no longer matches. The swap passes through id -1 so that no two rows share an id at any
    // step.
    const Case cases[] = {
        {"room changed", "UPDATE entries SET room = 999 WHERE id = 3", "entry 3 does not match"},
        {"operator changed", "UPDATE entries SET operator = 'anna' WHERE id = 1",
         "entry 1 does not match"},
        {"result changed", "UPDATE entries SET result = 1 WHERE id = 4", "entry 4 does not match"},
        {"time changed", "UPDATE entries SET time = '2026-01-01T00:00:00Z' WHERE id = 5",
         "entry 5 does not match"},
        {"entry deleted", "DELETE FROM entries WHERE id = 2", "entry 2 is missing"},
        {"two swapped",
         "UPDATE entries SET id = -1 WHERE id = 3; UPDATE entries SET id = 3 WHERE id = 5; "
         "UPDATE entries SET id = 5 WHERE id = -1",
         "entry 3 does not match"},
    };
    for (const auto& c : cases) {
        // Overwriting restores the untouched journal, so each case starts from the same six
        // entries.
        std::filesystem::copy_file(journal, copy,
                                   std::filesystem::copy_options::overwrite_existing);
        // The statements go inside double quotes, so the shell hands them to sqlite3 as one
        // argument.
        ASSERT_EQ(shell("sqlite3 " + quoted(copy) + " \"" + c.sql + "\"").status, 0) << c.name;
        const Output r = shell(verify);
        EXPECT_EQ(r.status, 1) << c.name << ": " << r.text;
        EXPECT_NE(r.text.find(c.says), std::string::npos) << c.name << ": " << r.text;
    }

    // An export checks without the journal, and ends at the same head.
    std::filesystem::copy_file(journal, copy, std::filesystem::copy_options::overwrite_existing);
    for (const char* format : {"jsonl", "csv"}) {
        const auto file = dir_ / (std::string("export.") + format);
        const Output exported =
            shell(std::string(KEYCARDD_PATH) + " --config " + quoted(dir_ / "copy.toml") +
                  " journal export --format " + format + " > " + quoted(file));
        EXPECT_EQ(exported.status, 0) << format;
        // Only the export file is checked here. Finding the same head shows that the export's
        // chain ends where the journal's did.
        const Output checked = shell(verify + " --export " + quoted(file));
        EXPECT_EQ(checked.status, 0) << format << ": " << checked.text;
        EXPECT_NE(checked.text.find(head), std::string::npos) << checked.text;
    }
}
