// The site's desk registry and job table on a clock the test moves: who may
// connect, when a desk is offline, and that every job is journalled before
// it leaves, handed out once, and never lost without its row saying so.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "hub.h"
#include "journal.h"

using namespace keycardd;
using namespace keycardd::site;
using namespace std::chrono_literals;

namespace {

class HubTest : public ::testing::Test {
  protected:
    // Each test gets its own folder, a new SQLite journal in it, and a hub on the test's clock.
    HubTest() {
        char pattern[] = "/tmp/keycardd-hub-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary folder");
        dir_ = pattern;
        // The journal is made before the hub because the hub is given a reference to it.
        journal_ = std::make_unique<Journal>(dir_ / "journal.sqlite");
        make_hub();
    }
    ~HubTest() override {
        // The hub goes before the journal it refers to, and both go before their folder is
        // removed.
        hub_.reset();
        journal_.reset();
        std::filesystem::remove_all(dir_);
    }

    void make_hub() {
        HubOptions options;
        // desk_offline is 15 s, which is why the tests advance 15001 ms to make a desk offline.
        // queue_limit 2 is the queue bound that JobsNotHandedOutLeaveNoRowAndTouchNoCard fills,
        // and queue_wait 20 s is the bound in its "stayed busy past 20000 ms".
        options.desk_offline = 15000ms;
        options.card_wait = 15000ms;
        options.queue_wait = 20000ms;
        options.queue_limit = 2;
        options.check_every = 2ms;
        hub_ = std::make_unique<DeskHub>(
            std::vector<DeskAccount>{{"desk-1", "token-one", {"rf"}}, {"desk-2", "token-two", {}}},
            *journal_, options, [this] {
                // The hub sees time only through now_ms_, read as milliseconds since the steady
                // clock's epoch. It moves only through advance and short_poll, never by itself.
                return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms_));
            });
    }

    // A site restart: the journal reopened (pending rows read unknown), a new hub.
    void restart_site() {
        hub_.reset();
        journal_.reset();
        // The same file is reopened, so rows written before the restart are still there.
        journal_ = std::make_unique<Journal>(dir_ / "journal.sqlite");
        make_hub();
    }

    void advance(std::chrono::milliseconds by) { now_ms_ += by.count(); }

    std::string connect(const std::string& desk = "desk-1") {
        // The desk reports two readers, rf of kind rf and ic of kind contact. desk-2 reports the
        // same two when the tests connect it.
        const Connected c = hub_->connect(
            desk, {{"rf", frontdesk::ReaderKind::rf}, {"ic", frontdesk::ReaderKind::contact}});
        EXPECT_EQ(c.answer, DeskAnswer::ok) << c.message;
        return c.session;
    }

    static EncodeJob encode_job(const std::string& reader = "desk-1:rf") {
        EncodeJob job;
        // Readers are named to the hub as desk:reader. The desk receives only the part after the
        // colon ("rf").
        job.reader = reader;
        job.key.room = 206;
        job.key.valid_from = {2026, 12, 13, 14, 0};
        job.key.valid_to = {2026, 12, 15, 11, 0};
        job.client = {"10.0.0.9", "FD-1"};
        return job;
    }

    // encode_key blocks until the job ends, so it runs on its own thread. The job is captured by
    // value, so it outlives the default argument, and caller lets a test withdraw it.
    std::future<EncodeOutcome> encode_async(EncodeJob job = encode_job(),
                                            std::stop_token caller = {}) {
        return std::async(std::launch::async,
                          [this, job, caller] { return hub_->encode_key(job, caller); });
    }

    // Polls until a job comes (bounded: each poll holds a quarter of 15 s of
    // the test's clock, which the test does not move here, so it returns as
    // soon as a job is queued).
    DeskJob take(const std::string& session, const std::string& desk = "desk-1") {
        const Polled p = hub_->poll(desk, session);
        EXPECT_EQ(p.answer, DeskAnswer::ok) << p.message;
        EXPECT_TRUE(p.job.has_value());
        // value_or hands back an empty DeskJob after a failed expectation, so the test can go on
        // and report further mismatches.
        return p.job.value_or(DeskJob{});
    }

    std::filesystem::path dir_;
    // Starts well above zero. Atomic because the clock lambda reads it on hub and std::async
    // threads while the test writes it.
    std::atomic<long long> now_ms_{1000000};
    std::unique_ptr<Journal> journal_;
    std::unique_ptr<DeskHub> hub_;
};

// A successful, verified result. Its card_uid is what a completed row must keep. A second report
// with another uid shows that the first result stands.
DeskResult written(const std::string& uid = "0102030405") {
    DeskResult r;
    r.status = OpStatus::ok;
    r.result = 0;
    r.meaning = "success";
    r.record = std::string(48, 'a');
    r.card_uid = uid;
    r.verified = true;
    r.desk_journal_id = 3;
    return r;
}

// Polls that hold briefly (the test's clock moves past their hold).
Polled short_poll(DeskHub& hub, std::atomic<long long>& now_ms, const std::string& session) {
    // The lambda captures hub and session by reference. This is sound because get() is called
    // before they go out of scope.
    auto poll = std::async(std::launch::async, [&] { return hub.poll("desk-1", session); });
    while (poll.wait_for(5ms) != std::future_status::ready)
        now_ms += 1000;
    return poll.get();
}

} // namespace

TEST_F(HubTest, TokensNameTheirDeskOnly) {
    EXPECT_EQ(hub_->desk_of_token("token-one"), "desk-1");
    EXPECT_EQ(hub_->desk_of_token("token-two"), "desk-2");
    // A prefix of a real token ("token-on") and the empty string name no desk, so the lookup needs
    // an exact match.
    EXPECT_FALSE(hub_->desk_of_token("token-on"));
    EXPECT_FALSE(hub_->desk_of_token(""));
    EXPECT_TRUE(hub_->is_desk_reader("desk-1:rf"));
    EXPECT_FALSE(hub_->is_desk_reader("desk-9:rf"));
    // A reader counts only as desk:reader with a configured desk: desk-9 is unknown, and a bare
    // "rf" names no desk.
    EXPECT_FALSE(hub_->is_desk_reader("rf"));
}

TEST_F(HubTest, ADeskNeverHeardFromIsOfflineAndRefusedAtOnce) {
    const auto list = hub_->readers();
    ASSERT_EQ(list.size(), 1u); // desk-1's reader from the config; desk-2 names none
    EXPECT_EQ(list[0].name, "desk-1:rf");
    EXPECT_EQ(list[0].state, DeskState::offline);
    EXPECT_FALSE(list[0].last_seen);

    // With no session the hub refuses at once instead of queueing. The job gets no journal id (0)
    // and no row.
    const EncodeOutcome out = hub_->encode_key(encode_job());
    EXPECT_EQ(out.status, OpStatus::unreachable);
    EXPECT_NE(out.message.find("desk desk-1 has not connected"), std::string::npos) << out.message;
    EXPECT_EQ(out.journal_id, 0);
    EXPECT_TRUE(journal_->entries(10).empty()); // nothing handed out, nothing journalled
}

TEST_F(HubTest, AJobIsJournalledBeforeItLeavesAndCompletedByTheResult) {
    const std::string session = connect();
    auto caller = encode_async();
    const DeskJob job = take(session);
    // The desk sees its local reader name "rf", while the journal row below keeps the full
    // "desk-1:rf".
    EXPECT_EQ(job.reader, "rf");
    EXPECT_EQ(job.key.room, 206);
    EXPECT_EQ(job.workstation, "FD-1");
    const auto row = journal_->entry(job.id);
    ASSERT_TRUE(row);
    // The row already reads pending while the desk holds the job: it was written before the job
    // was handed out.
    EXPECT_EQ(row->outcome, "pending");
    EXPECT_EQ(row->reader, "desk-1:rf");
    EXPECT_EQ(row->workstation, "FD-1");
    EXPECT_EQ(hub_->reader_state("desk-1:rf"), DeskState::busy);

    EXPECT_EQ(hub_->report("desk-1", session, job.id, written()).answer, DeskAnswer::ok);
    const EncodeOutcome out = caller.get();
    EXPECT_EQ(out.status, OpStatus::ok);
    EXPECT_EQ(out.card_uid, "0102030405");
    // The caller's journal_id is the same number the desk got as job.id, which is why a late
    // report can find its row.
    EXPECT_EQ(out.journal_id, job.id);
    EXPECT_EQ(journal_->entry(job.id)->outcome, "complete");
    EXPECT_EQ(journal_->entry(job.id)->card_uid, "0102030405");
    EXPECT_EQ(hub_->reader_state("desk-1:rf"), DeskState::idle);
    // Sent again (a desk retrying): accepted, nothing changes.
    EXPECT_EQ(hub_->report("desk-1", session, job.id, written("ffff")).answer, DeskAnswer::ok);
    EXPECT_EQ(journal_->entry(job.id)->card_uid, "0102030405");
}

TEST_F(HubTest, AJobGoesToOnePollOnceAndItsReaderTakesNoOtherMeanwhile) {
    const std::string session = connect();
    auto first = encode_async();
    auto second = encode_async();
    const DeskJob job = take(session);
    // The second job waits for the same reader: a poll now gets nothing.
    EXPECT_FALSE(short_poll(*hub_, now_ms_, session).job);
    EXPECT_EQ(hub_->report("desk-1", session, job.id, written()).answer, DeskAnswer::ok);
    const DeskJob next = take(session);
    EXPECT_NE(next.id, job.id);
    EXPECT_EQ(hub_->report("desk-1", session, next.id, written()).answer, DeskAnswer::ok);
    EXPECT_EQ(first.get().status, OpStatus::ok);
    EXPECT_EQ(second.get().status, OpStatus::ok);
    // One row per job handed out, and each job was handed out once.
    EXPECT_EQ(journal_->entries(10).size(), 2u);
}

TEST_F(HubTest, ASecondConnectionWinsOnlyAfterTheFirstFellSilent) {
    const std::string first = connect();
    const Connected refused = hub_->connect("desk-1", {{"rf", frontdesk::ReaderKind::rf}});
    // The first session is still fresh on the test's clock, so a second connection for the same
    // desk is refused as in_use.
    EXPECT_EQ(refused.answer, DeskAnswer::in_use);
    EXPECT_NE(refused.message.find("connected already"), std::string::npos);
    // 15001 ms is just past desk_offline (15000 ms), so the first session counts as silent and may
    // be replaced.
    advance(15001ms);
    const std::string second = connect();
    EXPECT_NE(second, first);
    // Once replaced, the old session can no longer poll or report.
    EXPECT_EQ(hub_->poll("desk-1", first).answer, DeskAnswer::no_session);
    EXPECT_EQ(hub_->report("desk-1", first, 1, written()).answer, DeskAnswer::no_session);
    // desk-2 never connected, so even its empty session is answered no_session.
    EXPECT_EQ(hub_->poll("desk-2", "").answer, DeskAnswer::no_session);
}

TEST_F(HubTest, ASilentDeskLeavesItsJobUnknownUntilItReportsLate) {
    const std::string session = connect();
    auto caller = encode_async();
    const DeskJob job = take(session);
    // The clock passes desk_offline while the job is held, and the desk has no chance to poll.
    advance(15001ms); // the desk died holding the job
    const EncodeOutcome out = caller.get();
    EXPECT_EQ(out.status, OpStatus::unreachable);
    EXPECT_NE(out.message.find("desk desk-1 went silent after it took job"), std::string::npos)
        << out.message;
    EXPECT_EQ(out.journal_id, job.id);
    // The row turns unknown rather than failed: the card may or may not have been written.
    EXPECT_EQ(journal_->entry(job.id)->outcome, "unknown");
    EXPECT_EQ(hub_->readers()[0].state, DeskState::offline);
    // An offline desk refuses new jobs at once instead of queueing them.
    EXPECT_EQ(hub_->encode_key(encode_job()).status, OpStatus::unreachable); // at once

    // The desk is back and sends what its own journal kept.
    const std::string again = connect();
    // The reconnected desk reports under its new session, and the hub still accepts the old job
    // id.
    const Reported late = hub_->report("desk-1", again, job.id, written());
    EXPECT_EQ(late.answer, DeskAnswer::ok);
    EXPECT_TRUE(late.late);
    const auto row = journal_->entry(job.id);
    EXPECT_EQ(row->outcome, "complete");
    EXPECT_EQ(row->card_uid, "0102030405");
    EXPECT_NE(row->meaning.find("reported late by desk desk-1"), std::string::npos);
    // Still one row: the late report completed the existing row and made no new one.
    EXPECT_EQ(journal_->entries(10).size(), 1u); // nothing was handed out again
}

TEST_F(HubTest, ADeskThatNeverAnswersLosesTheJobAfterItsBound) {
    const std::string session = connect();
    auto caller = encode_async();
    const DeskJob job = take(session);
    // The desk keeps polling but never answers the job.
    for (int i = 0; i < 12 && caller.wait_for(0ms) != std::future_status::ready; ++i)
        short_poll(*hub_, now_ms_, session);
    // The loop stops as soon as the caller has its answer, with twelve polls as a cap. Each poll
    // moves the clock while keeping the desk seen, so the job times out as unanswered, not through
    // a silent desk.
    const EncodeOutcome out = caller.get();
    EXPECT_EQ(out.status, OpStatus::unreachable);
    EXPECT_NE(out.message.find("sent no result within 30000 ms"), std::string::npos) << out.message;
    EXPECT_EQ(journal_->entry(job.id)->outcome, "unknown");
}

TEST_F(HubTest, LateResultsSurviveARestartOfTheSite) {
    std::int64_t id = 0;
    {
        const std::string session = connect();
        auto caller = encode_async();
        // The block ends with caller.get(), so the encode thread has finished before restart_site
        // destroys the hub it uses.
        id = take(session).id;
        hub_->stop(); // SIGTERM while the desk holds the job
        EXPECT_EQ(caller.get().status, OpStatus::unreachable);
    }
    restart_site();
    // Reopening the journal turned the pending row into unknown, as restart_site notes.
    EXPECT_EQ(journal_->entry(id)->outcome, "unknown");
    const std::string session = connect();
    // Only the desk it was handed to may complete it.
    const std::string other = connect("desk-2");
    // desk-2 is connected and valid, yet the job was handed to desk-1, so its report is refused.
    EXPECT_EQ(hub_->report("desk-2", other, id, written()).answer, DeskAnswer::not_yours);
    // id + 1 was never handed to anyone, so even desk-1 gets not_yours.
    EXPECT_EQ(hub_->report("desk-1", session, id + 1, written()).answer, DeskAnswer::not_yours);
    // The right desk's report completes the row after the restart and is flagged late.
    EXPECT_TRUE(hub_->report("desk-1", session, id, written()).late);
    EXPECT_EQ(journal_->entry(id)->outcome, "complete");
}

TEST_F(HubTest, JobsNotHandedOutLeaveNoRowAndTouchNoCard) {
    const std::string session = connect();
    auto first = encode_async();
    const DeskJob job = take(session);
    // Two wait behind it (the queue's bound), a third is busy at once.
    auto a = encode_async();
    auto b = encode_async();
    // Waits until both jobs are queued, so the next call is sure to meet the full queue
    // (queue_limit 2) instead of racing them.
    while (hub_->readers()[0].queued < 2)
        std::this_thread::sleep_for(1ms);
    // Past the limit the hub answers busy at once without queueing.
    EXPECT_EQ(hub_->encode_key(encode_job()).status, OpStatus::busy);
    // The desk keeps polling; the two are never handed out within queue_wait.
    for (int i = 0; i < 10 && a.wait_for(0ms) != std::future_status::ready; ++i)
        EXPECT_FALSE(short_poll(*hub_, now_ms_, session).job);
    // The short polls moved the clock past queue_wait (20 s) while the first job still held the
    // reader. The queued jobs end busy, were never handed out, and leave no row.
    const EncodeOutcome out = a.get();
    EXPECT_EQ(out.status, OpStatus::busy);
    EXPECT_NE(out.message.find("stayed busy past 20000 ms"), std::string::npos) << out.message;
    EXPECT_EQ(b.get().status, OpStatus::busy);
    EXPECT_EQ(hub_->report("desk-1", session, job.id, written()).answer, DeskAnswer::ok);
    EXPECT_EQ(first.get().status, OpStatus::ok);
    // Only the job that was handed out left a row.
    EXPECT_EQ(journal_->entries(10).size(), 1u);
}

TEST_F(HubTest, ACallerThatWentAwayIsWithdrawnBeforeItsJobLeaves) {
    connect();
    std::stop_source gone;
    auto caller = encode_async(encode_job(), gone.get_token());
    // Waits until the job is queued, so the stop meets a queued job rather than one not yet
    // submitted.
    while (hub_->readers()[0].queued < 1)
        std::this_thread::sleep_for(1ms);
    gone.request_stop();
    const EncodeOutcome out = caller.get();
    EXPECT_EQ(out.status, OpStatus::withdrawn);
    // Withdrawn before it was handed out, so there is no journal id and no row.
    EXPECT_EQ(out.journal_id, 0);
    EXPECT_TRUE(journal_->entries(10).empty());
}

TEST_F(HubTest, ReadersAreCheckedAgainstWhatTheDeskReported) {
    connect();
    // desk-1:ic is known from connect but refused as wrong_reader. A name the desk did not report,
    // or an unknown desk, gives unknown_reader instead.
    EXPECT_EQ(hub_->encode_key(encode_job("desk-1:ic")).status, OpStatus::wrong_reader);
    EXPECT_EQ(hub_->encode_key(encode_job("desk-1:nope")).status, OpStatus::unknown_reader);
    EXPECT_EQ(hub_->encode_key(encode_job("desk-9:rf")).status, OpStatus::unknown_reader);
    EncodeJob bad = encode_job();
    bad.key.room = 300;
    // Only the room differs from the default job, and it alone brings invalid_key.
    EXPECT_EQ(hub_->encode_key(bad).status, OpStatus::invalid_key);
    const auto list = hub_->readers();
    ASSERT_EQ(list.size(), 2u);
    // The reader named by the desk at connect follows the configured one and is idle with a
    // last_seen set, while desk-1:rf came from the config.
    EXPECT_EQ(list[1].name, "desk-1:ic");
    EXPECT_EQ(list[1].kind, frontdesk::ReaderKind::contact);
    EXPECT_EQ(list[1].state, DeskState::idle);
    EXPECT_TRUE(list[1].last_seen);
}

TEST_F(HubTest, StopEndsHeldPollsAndWaitingJobs) {
    connect();
    const std::string other = connect("desk-2");
    // desk-2 has nothing to take, so this poll is held open until stop ends it.
    auto poll = std::async(std::launch::async, [&] { return hub_->poll("desk-2", other); });
    auto caller = encode_async(); // desk-1 never polls: the job waits
    while (hub_->readers()[0].queued < 1)
        std::this_thread::sleep_for(1ms);
    hub_->stop();
    EXPECT_EQ(poll.get().answer, DeskAnswer::stopping);
    EXPECT_EQ(caller.get().status, OpStatus::stopping);
    // After stop even a new connection is refused.
    EXPECT_EQ(hub_->connect("desk-1", {}).answer, DeskAnswer::stopping);
}
