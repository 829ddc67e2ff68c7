// A desk's agent against the site's desk routes and hub, joined by a link
// the test can cut: jobs run and answered, a result the link lost sent late
// (also by a restarted desk, from its outbox), back-off, a refused token.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <latch>
#include <thread>

#include "agent.h"
#include "desk_routes.h"
#include "hub.h"
#include "journal.h"

using namespace keycardd;
using namespace keycardd::site;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The desk routes called directly, as the HTTP layer would, until cut.
class RoutesLink : public SiteLink {
  public:
    // The token is stored as the full "Bearer <token>" value that an HTTP Authorization header
    // would carry, and it is sent with every route.
    RoutesLink(DeskRoutes& routes, std::string desk, std::string token)
        : routes_(routes), desk_(std::move(desk)), auth_("Bearer " + std::move(token)) {}

    std::atomic<bool> down{false};

    // cut() runs before the route, so a downed link fails with LinkError, as a transport fault
    // would. A non-200 answer from the routes becomes LinkRefused with its status.
    std::string connect(const std::vector<DeskReader>& readers, std::stop_token) override {
        cut();
        json list = json::array();
        for (const auto& r : readers)
            list.push_back({{"name", r.name}, {"kind", reader_kind_name(r.kind)}});
        const RouteAnswer a =
            routes_.connect(auth_, json{{"desk", desk_}, {"readers", list}}.dump());
        if (a.status != 200) throw refusal(a);
        return a.body["session"];
    }
    // As the HTTP link words a refusal.
    static LinkRefused refusal(const RouteAnswer& a) {
        return LinkRefused(a.status, "the site refused (" + std::to_string(a.status) + ": " +
                                         a.body.value("error", "") + ")");
    }
    std::optional<DeskJob> poll(const std::string& session, std::stop_token stop) override {
        cut();
        const RouteAnswer a = routes_.poll(auth_, session, stop);
        cut(); // a link cut while the poll was held loses its answer
        if (a.status != 200) throw refusal(a);
        if (a.body["job"].is_null()) return std::nullopt;
        return job_from_json(a.body["job"]);
    }
    bool report(const std::string& session, std::int64_t id, const DeskResult& result,
                std::stop_token) override {
        cut();
        const RouteAnswer a =
            routes_.result(auth_, session, std::to_string(id), result_to_json(result).dump());
        if (a.status != 200) throw refusal(a);
        // The routes' "late" flag is what report returns to the agent.
        return a.body["late"];
    }

    void disconnect(const std::string& session) override {
        cut();
        const RouteAnswer a = routes_.disconnect(auth_, session);
        if (a.status != 200) throw refusal(a);
    }

  private:
    // Checked at the start of each call, and again after a poll returns, so setting down from the
    // test thread takes effect at the next call.
    void cut() const {
        if (down) throw LinkError("the link is down");
    }
    DeskRoutes& routes_;
    std::string desk_;
    std::string auth_;
};

// A fixed successful result; its card_uid is what the tests look for in the site's journal.
DeskResult written() {
    DeskResult r;
    r.status = OpStatus::ok;
    r.result = 0;
    r.meaning = "success";
    r.record = std::string(48, 'b');
    r.card_uid = "a1b2c3d4e5";
    r.verified = true;
    return r;
}

// Tries up to 2000 times, 2 ms apart (about 4 s of sleep), and returns false if ok never held.
// Slow checks stretch the total wait.
template <class F> bool eventually(F ok) {
    for (int i = 0; i < 2000; ++i) {
        if (ok()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

class AgentTest : public ::testing::Test {
  protected:
    // The hub gets one account, desk-1 with token desk-one-token and reader rf, and a clock that
    // reads now_ms_ instead of steady_clock. This lets silence() move the site past
    // desk_offline_ms without waiting.
    AgentTest() {
        char pattern[] = "/tmp/keycardd-agent-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary folder");
        dir_ = pattern;
        site_journal_ = std::make_unique<Journal>(dir_ / "site.sqlite");
        HubOptions options;
        options.check_every = 2ms;
        hub_ = std::make_unique<DeskHub>(
            std::vector<DeskAccount>{{"desk-1", "desk-one-token", {"rf"}}}, *site_journal_, options,
            [this] {
                return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms_));
            });
        routes_ = std::make_unique<DeskRoutes>(*hub_);
        link_ = std::make_unique<RoutesLink>(*routes_, "desk-1", "desk-one-token");
        outbox_ = std::make_unique<DeskOutbox>(dir_ / "desk.sqlite");
    }
    // The agent goes first, so its thread stops using link_ and outbox_ before the hub is stopped
    // and the folder is removed.
    ~AgentTest() override {
        agent_.reset();
        hub_->stop();
        std::filesystem::remove_all(dir_);
    }

    void start_agent(JobRunner runner) {
        AgentOptions options;
        options.readers = {{"rf", frontdesk::ReaderKind::rf}};
        options.backoff_first = 1000ms;
        options.backoff_last = 30000ms;
        // Each delay the agent asks for is recorded, but only 1 ms is slept, so back-off is tested
        // by its values. The pause returns false once a stop is requested, which ends the agent's
        // wait.
        options.pause = [this](std::chrono::milliseconds delay, std::stop_token stop) {
            {
                std::lock_guard lock(mutex_);
                pauses_.push_back(delay);
            }
            std::this_thread::sleep_for(1ms);
            return !stop.stop_requested();
        };
        options.log = [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            log_.push_back(line);
        };
        agent_ = std::make_unique<DeskAgent>(*link_, *outbox_, std::move(runner), options);
        agent_->start();
    }

    // encode_key blocks until the desk answers or the site gives up, so it runs on its own thread.
    // "desk-1:rf" is the site's name for the desk's reader, which the runner sees as "rf".
    std::future<EncodeOutcome> encode() {
        EncodeJob job;
        job.reader = "desk-1:rf";
        job.key.valid_from = {2026, 12, 13, 14, 0};
        job.key.valid_to = {2026, 12, 14, 11, 0};
        job.client = {"127.0.0.1", "FD-1"};
        return std::async(std::launch::async, [this, job] { return hub_->encode_key(job); });
    }

    // The site stops hearing from the desk: past desk_offline_ms.
    void silence() { now_ms_ += 15001; }

    std::filesystem::path dir_;
    // Atomic, because the hub's clock reads it while the test thread advances it.
    std::atomic<long long> now_ms_{5000000};
    std::unique_ptr<Journal> site_journal_;
    std::unique_ptr<DeskHub> hub_;
    std::unique_ptr<DeskRoutes> routes_;
    std::unique_ptr<RoutesLink> link_;
    std::unique_ptr<DeskOutbox> outbox_;
    std::unique_ptr<DeskAgent> agent_;
    std::mutex mutex_;
    std::vector<std::chrono::milliseconds> pauses_;
    std::vector<std::string> log_;
};

} // namespace

// Three jobs run in turn. Each must reach the runner with the desk-local reader name and the
// clerk's workstation, end "complete" in the site's journal, and leave nothing owed and the reader
// idle.
TEST_F(AgentTest, RunsTheSitesJobsOnItsReaderAndAnswersThem) {
    std::atomic<int> runs{0};
    start_agent([&](const DeskJob& job) {
        ++runs;
        EXPECT_EQ(job.reader, "rf");
        EXPECT_EQ(job.workstation, "FD-1");
        return written();
    });
    ASSERT_TRUE(eventually([&] { return agent_->connected(); }));
    for (int i = 0; i < 3; ++i) {
        const EncodeOutcome out = encode().get();
        EXPECT_EQ(out.status, OpStatus::ok) << out.message;
        EXPECT_EQ(out.card_uid, "a1b2c3d4e5");
        EXPECT_EQ(site_journal_->entry(out.journal_id)->outcome, "complete");
    }
    EXPECT_EQ(runs, 3);
    EXPECT_TRUE(eventually([&] { return outbox_->owed().empty(); }));
    EXPECT_EQ(hub_->readers()[0].state, DeskState::idle);
}

// The runner blocks on release, so the job is taken and under way when the link is cut. silence()
// then lets the site give the caller unreachable and record "unknown", and only after that is the
// card written.
TEST_F(AgentTest, AResultTheLinkLostIsSentLateWhenTheLinkIsBack) {
    std::latch release(1);
    start_agent([&](const DeskJob&) {
        release.wait();
        return written();
    });
    ASSERT_TRUE(eventually([&] { return agent_->connected(); }));
    auto caller = encode();
    // owed() of size 1 shows taken was recorded before the job ran, while the site shows the
    // reader busy with nothing queued.
    ASSERT_TRUE(eventually([&] {
        return hub_->readers()[0].queued == 0 && hub_->readers()[0].state == DeskState::busy &&
               outbox_->owed().size() == 1;
    }));
    link_->down = true;
    silence();
    const EncodeOutcome out = caller.get();
    EXPECT_EQ(out.status, OpStatus::unreachable);
    EXPECT_EQ(site_journal_->entry(out.journal_id)->outcome, "unknown");

    release.count_down(); // the card is written; its result cannot be sent
    // A result on the owed row shows done ran while the link was down, so the result waits in the
    // outbox.
    ASSERT_TRUE(
        eventually([&] { return outbox_->owed().size() == 1 && outbox_->owed()[0].result; }));
    link_->down = false;
    ASSERT_TRUE(
        eventually([&] { return site_journal_->entry(out.journal_id)->outcome == "complete"; }));
    const auto row = site_journal_->entry(out.journal_id);
    EXPECT_EQ(row->card_uid, "a1b2c3d4e5");
    EXPECT_NE(row->meaning.find("reported late by desk desk-1"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return outbox_->owed().empty(); }));
    // A single row: the late report completes the existing journal row and does not add one.
    EXPECT_EQ(site_journal_->entries(10).size(), 1u); // nothing re-sent
}

TEST_F(AgentTest, ARestartedDeskSendsWhatItsOutboxKept) {
    std::latch release(1);
    start_agent([&](const DeskJob&) {
        release.wait();
        return written();
    });
    ASSERT_TRUE(eventually([&] { return agent_->connected(); }));
    auto first = encode();
    ASSERT_TRUE(eventually([&] { return outbox_->owed().size() == 1; }));
    link_->down = true;
    release.count_down();
    ASSERT_TRUE(eventually([&] { return outbox_->owed()[0].result.has_value(); }));
    // Dropping both the agent and the outbox models the process ending. The new DeskOutbox below
    // reopens the same file, and the new agent sends what it finds there.
    agent_.reset(); // the desk's process ends with the result unsent
    outbox_.reset();
    silence();
    const EncodeOutcome lost = first.get();
    EXPECT_EQ(site_journal_->entry(lost.journal_id)->outcome, "unknown");

    outbox_ = std::make_unique<DeskOutbox>(dir_ / "desk.sqlite"); // the desk starts again
    link_->down = false;
    start_agent([](const DeskJob&) { return written(); });
    ASSERT_TRUE(
        eventually([&] { return site_journal_->entry(lost.journal_id)->outcome == "complete"; }));
    // And it serves new jobs.
    EXPECT_EQ(encode().get().status, OpStatus::ok);
}

// Job 77 is taken but never done, so owed reports it with no result. The agent must clear it from
// the outbox and log that it was under way, without running it.
TEST_F(AgentTest, AJobUnderWayWhenTheDeskDiedStaysUnknown) {
    ASSERT_TRUE(outbox_->taken(77));  // a job that was running when the desk was killed
    EXPECT_FALSE(outbox_->taken(77)); // never run twice
    start_agent([](const DeskJob&) { return written(); });
    ASSERT_TRUE(eventually([&] { return outbox_->owed().empty(); }));
    std::lock_guard lock(mutex_);
    bool said = false;
    for (const auto& line : log_)
        said =
            said || line.find("job 77 was under way when this desk stopped") != std::string::npos;
    EXPECT_TRUE(said);
}

// With the link down from the start, the pauses double from backoff_first and stop at
// backoff_last: 1000, 2000, 4000, 8000, 16000, then 32000 capped to 30000.
TEST_F(AgentTest, BacksOffFromOneSecondToThirty) {
    link_->down = true;
    start_agent([](const DeskJob&) { return written(); });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex_);
        return pauses_.size() >= 8;
    }));
    link_->down = false;
    ASSERT_TRUE(eventually([&] { return agent_->connected(); }));
    std::lock_guard lock(mutex_);
    const std::vector<std::chrono::milliseconds> expected = {1000ms,  2000ms,  4000ms,  8000ms,
                                                             16000ms, 30000ms, 30000ms, 30000ms};
    EXPECT_EQ(std::vector(pauses_.begin(), pauses_.begin() + 8), expected);
    // One line for the fault, not one per attempt.
    EXPECT_LE(log_.size(), 3u);
}

// The token differs from desk-one-token only in its last letter. The site must answer 401 and
// leave the reader offline with no last_seen, and the log must say "refused" and "401" without
// printing the token.
TEST_F(AgentTest, AWrongTokenIsRefusedAndNeverShownAsTheDesk) {
    // The fixture's link slot, so that the link outlives the agent's thread.
    link_ = std::make_unique<RoutesLink>(*routes_, "desk-1", "desk-one-tokeN");
    start_agent([](const DeskJob&) { return written(); });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex_);
        return pauses_.size() >= 2;
    }));
    EXPECT_FALSE(agent_->connected());
    EXPECT_EQ(hub_->readers()[0].state, DeskState::offline);
    EXPECT_FALSE(hub_->readers()[0].last_seen);
    std::lock_guard lock(mutex_);
    ASSERT_FALSE(log_.empty());
    EXPECT_NE(log_[0].find("refused"), std::string::npos) << log_[0];
    EXPECT_NE(log_[0].find("401"), std::string::npos) << log_[0];
    EXPECT_EQ(log_[0].find("desk-one-token"), std::string::npos); // never the token
}

// Wrong or missing credentials give 401, and so does a desk field that names another desk. A
// reader name with ':', an unknown kind, an extra key or broken JSON gives 400. The scheme word is
// accepted in any case ("bearer one" gives 200), and a second live connection for the same desk
// gives 409.
TEST(DeskRoutes, RefuseWhatIsNotADesksOwn) {
    char pattern[] = "/tmp/keycardd-routes-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    {
        Journal journal(dir / "j.sqlite");
        DeskHub hub({{"desk-1", "one", {}}, {"desk-2", "two", {}}}, journal, {});
        DeskRoutes routes(hub);
        const std::string readers = R"({"readers": [{"name": "rf", "kind": "rf"}]})";
        struct Case {
            std::string auth;
            std::string body;
            int status;
        };
        const Case cases[] = {
            {"Bearer client-token", readers, 401},
            {"Basic one", readers, 401},
            {"", readers, 401},
            {"Bearer one", R"({"desk": "desk-2", "readers": []})", 401},
            {"Bearer one", R"({"readers": [{"name": "a:b", "kind": "rf"}]})", 400},
            {"Bearer one", R"({"readers": [{"name": "rf", "kind": "usb"}]})", 400},
            {"Bearer one", R"({"readers": [], "extra": 1})", 400},
            {"Bearer one", R"({"readers": )", 400},
            {"bearer one", readers, 200},
            {"Bearer one", readers, 409}, // a second live connection
        };
        for (const auto& c : cases)
            EXPECT_EQ(routes.connect(c.auth, c.body).status, c.status) << c.auth << " " << c.body;
        // desk-2, not yet connected, gets 409 for a made-up session, and an unknown token gets
        // 401. A well-formed result for a job the hub never sent is answered 404.
        EXPECT_EQ(routes.poll("Bearer two", "nope", {}).status, 409);
        EXPECT_EQ(routes.poll("Bearer three", "nope", {}).status, 401);
        EXPECT_EQ(routes.result("Bearer two", "nope", "1", "{}").status, 400);
        EXPECT_EQ(routes.result("Bearer two", "nope", "x1", "{}").status, 404);
        const std::string session = routes.connect("Bearer two", readers).body["session"];
        EXPECT_EQ(
            routes.result("Bearer two", session, "12345", result_to_json(written()).dump()).status,
            404);
    }
    std::filesystem::remove_all(dir);
}

TEST_F(AgentTest, ARestartedDeskAsksEverySecondUntilTheSiteLetsItsOldConnectionGo) {
    // A connection left by a killed process keeps desk-1 held at the hub, so the new agent is
    // turned away until silence() lets the site drop it. The pauses stay at 1000 ms because the
    // site answers each attempt.
    ASSERT_EQ(hub_->connect("desk-1", {}).answer, DeskAnswer::ok); // the killed process's
    start_agent([](const DeskJob&) { return written(); });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex_);
        return pauses_.size() >= 5;
    }));
    EXPECT_FALSE(agent_->connected());
    silence();
    ASSERT_TRUE(eventually([&] { return agent_->connected(); }));
    std::lock_guard lock(mutex_);
    for (const auto& p : pauses_)
        EXPECT_EQ(p, 1000ms); // no back-off while the site answers
}

// A clean stop disconnects, so the hub shows the reader offline at once and keeps last_seen. A new
// agent then connects without the clock moving.
TEST_F(AgentTest, AStoppedDeskSaysGoodbyeSoItsRestartIsServedAtOnce) {
    start_agent([](const DeskJob&) { return written(); });
    ASSERT_TRUE(eventually([&] { return agent_->connected(); }));
    agent_.reset(); // stopped cleanly
    EXPECT_EQ(hub_->readers()[0].state, DeskState::offline);
    EXPECT_TRUE(hub_->readers()[0].last_seen);             // when it was last heard from
    start_agent([](const DeskJob&) { return written(); }); // the clock has not moved
    ASSERT_TRUE(eventually([&] { return agent_->connected(); }));
    EXPECT_EQ(encode().get().status, OpStatus::ok);
}
