// keycardd killed with SIGKILL in the middle of encodes: the journal holds
// only complete rows and rows whose outcome is unknown, and every reader's
// card holds what its last complete row says (or, after an unknown row,
// either that row's key or the one before).
#include <sqlite3.h>

#include <atomic>
#include <map>
#include <random>

#include "service_fixture.h"

using namespace keycardd_test;

namespace {

// One write-key operation as the journal shows it: its outcome is the event of the row that closes
// it, or "pending" when no such row exists. Its room and result stay empty when the journal holds
// none.
struct Row {
    int id;
    std::string reader, outcome, record;
    std::optional<int> room, result;
};

// Reads every write-key operation from the journal file, oldest first. On an open failure it
// records a test failure and returns no rows, which the caller's ASSERT_FALSE then stops on.
std::vector<Row> rows_in(const std::filesystem::path& db_path) {
    sqlite3* db = nullptr;
    std::vector<Row> rows;
    // sqlite3_open_v2 can hand back a handle even when it fails, so it is closed here too.
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        ADD_FAILURE() << "cannot open " << db_path;
        return rows;
    }
    sqlite3_stmt* s = nullptr;
    // A base row is one whose op is its own id. It is joined to any other row whose op names it.
    // The closing row's record is preferred, then the base row's, then the empty string, so a
    // pending row still shows the bytes it would write.
    sqlite3_prepare_v2(db,
                       "SELECT b.id, b.reader, coalesce(e.event, 'pending'), "
                       "coalesce(e.record, b.record, ''), coalesce(e.room, b.room), e.result "
                       "FROM entries b LEFT JOIN entries e ON e.op = b.id AND e.op <> e.id "
                       "WHERE b.op = b.id AND b.operation = 'write-key' ORDER BY b.id",
                       -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) {
        Row r;
        r.id = sqlite3_column_int(s, 0);
        r.reader = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
        r.outcome = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
        r.record = reinterpret_cast<const char*>(sqlite3_column_text(s, 3));
        if (sqlite3_column_type(s, 4) != SQLITE_NULL) r.room = sqlite3_column_int(s, 4);
        if (sqlite3_column_type(s, 5) != SQLITE_NULL) r.result = sqlite3_column_int(s, 5);
        rows.push_back(r);
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return rows;
}

} // namespace

TEST_F(ServiceTest, KillNineMidEncodeLeavesCompleteOrUnknownRowsThatAgreeWithTheCards) {
    const std::vector<std::pair<std::string, std::string>> readers = {
        {"desk-em", "em4150"}, {"desk-t5", "t5557"}, {"desk-contact", "sle4442"}};
    // A fixed seed, so each run kills the daemon after the same delays.
    std::mt19937 random(20261213);
    int unknown_total = 0, complete_total = 0;
    for (int round = 0; round < 3; ++round) {
        start("card_wait_ms = 1000\n");
        std::atomic<bool> stop{false};
        std::vector<std::thread> clients;
        for (const auto& [reader, card] : readers)
            for (int t = 0; t < 2; ++t)
                clients.emplace_back([&, reader = reader, card = card, t] {
                    for (int i = 0; !stop; ++i) {
                        // A fresh client per request, so a connection cut by the kill is not
                        // reused.
                        httplib::Client http("127.0.0.1", daemon_->port());
                        http.set_bearer_token_auth(token_.c_str());
                        http.set_read_timeout(5, 0);
                        http.Post("/v1/keys", key_body(reader, card, (i * 2 + t) % 256).dump(),
                                  "application/json");
                    }
                });
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution(300, 900)(random)));
        // A process ended by a signal is reported as 128 plus that signal, here 137.
        EXPECT_EQ(daemon_->stop(SIGKILL), 128 + SIGKILL);
        // Set only after the kill, so writes are in flight when it lands. Each client's join waits
        // at most its 5 s read timeout.
        stop = true;
        for (auto& c : clients)
            c.join();

        // As the crash left it: complete rows, and pending ones whose outcome
        // nobody knows.
        const std::vector<Row> rows = rows_in(dir_ / "journal.sqlite");
        ASSERT_FALSE(rows.empty());
        std::map<std::string, int> pending;
        for (const auto& r : rows) {
            EXPECT_TRUE(r.outcome == "complete" || r.outcome == "pending" || r.outcome == "unknown")
                << r.outcome;
            if (r.outcome == "complete") {
                EXPECT_TRUE(r.result.has_value());
                // A successful write carries 24 bytes as 48 hex characters.
                if (r.result == 0) {
                    EXPECT_EQ(r.record.size(), 48u);
                }
            } else {
                EXPECT_FALSE(r.result.has_value());
            }
            if (r.outcome == "pending") ++pending[r.reader];
        }
        // A reader serves one operation at a time, so at most one of its rows can be left open by
        // the kill.
        for (const auto& [reader, n] : pending)
            EXPECT_LE(n, 1) << reader << ": one operation at a time per reader";

        // Started again, the service marks them unknown and says so.
        start("card_wait_ms = 1000\n");
        // The restart logs "marked unknown" exactly when the kill left pending rows.
        EXPECT_EQ(daemon_->log_text().find("marked unknown") != std::string::npos,
                  !pending.empty());
        for (const auto& r : rows_in(dir_ / "journal.sqlite"))
            EXPECT_NE(r.outcome, "pending");

        // Each card against its reader's rows.
        const std::vector<Row> after = rows_in(dir_ / "journal.sqlite");
        for (const auto& [reader, card] : readers) {
            std::vector<Row> mine;
            for (const auto& r : after)
                if (r.reader == reader) mine.push_back(r);
            ASSERT_FALSE(mine.empty()) << reader;
            auto [status, read] = get("/v1/readers/" + reader + "/key?card=" + card);
            const Row& last = mine.back();
            // A last write that completed and succeeded must be exactly what the card holds. A
            // last write that completed but failed is not checked.
            if (last.outcome == "complete" && last.result == 0) {
                ASSERT_EQ(status, 200) << reader << ": " << read.dump();
                EXPECT_EQ(read["record"], last.record) << reader << " row " << last.id;
            } else if (last.outcome == "unknown") {
                // The write may have happened, partly happened or not at all.
                const Row* before = nullptr;
                // Walks back from the row before the last to find the newest write that completed
                // and succeeded.
                for (auto it = mine.rbegin() + 1; it != mine.rend(); ++it)
                    if (it->outcome == "complete" && it->result == 0) {
                        before = &*it;
                        break;
                    }
                if (status == 200) {
                    // The unknown write counts as done when the card shows its room. The earlier
                    // key must match in full.
                    const bool this_one = read["key"]["room"] == last.room;
                    const bool earlier = before != nullptr && read["record"] == before->record;
                    EXPECT_TRUE(this_one || earlier) << reader << ": " << read.dump();
                } else {
                    EXPECT_EQ(status, 422) << reader << ": " << read.dump(); // a torn record
                }
            }
            // Leave each card readable for the next round.
            if (status != 200) {
                ASSERT_EQ(post_key(key_body(reader, card, 1)).first, 201);
            }
        }
        daemon_->stop(SIGTERM);
    }
    // The same journal file serves every round, so these totals span all three kills.
    for (const auto& r : rows_in(dir_ / "journal.sqlite")) {
        unknown_total += r.outcome == "unknown";
        complete_total += r.outcome == "complete";
    }
    std::printf("[ journal  ] after 3 kills: %d complete write rows, %d unknown\n", complete_total,
                unknown_total);
}
