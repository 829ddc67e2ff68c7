// One site keycardd and two desk keycardds, each desk on its own simulated
// RF reader (a pseudo-terminal served in this process), over HTTP on the
// loopback: encodes and reads routed to each desk, desks killed and started
// again, a desk killed while it holds a job, a restart of the site, a PMS
// session whose KCs name the two desks, a wrong desk token, TLS.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frontdesk.h"
#include "rfsim.h"

extern char** environ;

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Whole contents of a file, or an empty string when it cannot be opened.
std::string read_file(const fs::path& file) {
    std::ifstream in(file);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Binds a loopback socket to port 0, reads the port the kernel gave it and closes the socket, so
// the site can later listen on that port.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Polls `ok` every 20 ms until it holds or `limit` passes. One last check after the deadline still
// lets a condition met at the end count.
template <class F> bool eventually(F ok, std::chrono::milliseconds limit = 10s) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (ok()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return ok();
}

// A program started with `env` added to this process's environment, its
// standard error in `log`.
class Process {
  public:
    // The environment is this process's environ with each NAME=value in `env` replacing any
    // inherited variable of the same name. For example, "ZARVEL_COM1=<pty>" overrides whatever
    // ZARVEL_COM1 this process holds.
    Process(std::vector<std::string> args, const fs::path& log,
            const std::vector<std::string>& env = {}) {
        std::vector<std::string> envs;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string var = *e;
            bool replaced = false;
            for (const auto& mine : env)
                replaced = replaced ||
                           var.substr(0, var.find('=') + 1) == mine.substr(0, mine.find('=') + 1);
            if (!replaced) envs.push_back(var);
        }
        for (const auto& e : env)
            envs.push_back(e);
        std::vector<char*> argv, envp;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : envs)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // O_APPEND keeps the output of earlier runs, so a desk started again writes after its
        // previous run in the same log.
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        // Standard output goes to the same log file as standard error.
        posix_spawn_file_actions_adddup2(&actions, 2, 1);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Process() { kill_now(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    // Kills and reaps the process; after that pid_ is -1, so a later call or the destructor does
    // nothing.
    void kill_now() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    /// SIGTERM; true when it exits within `limit`.
    bool stop(std::chrono::milliseconds limit = 10s) {
        if (pid_ <= 0) return true;
        ::kill(pid_, SIGTERM);
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            // The exit is reaped here, so kill_now is not needed on this path.
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        kill_now();
        return false;
    }

  private:
    pid_t pid_ = -1;
};

// True when process `pid` holds a listening TCP socket.
bool listens(pid_t pid) {
    std::vector<std::string> inodes;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code ec;
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        // A descriptor link reads "socket:[12345]"; substr(8, size - 9) drops the 8 leading
        // characters and the closing bracket, leaving "12345".
        if (target.rfind("socket:[", 0) == 0) inodes.push_back(target.substr(8, target.size() - 9));
    }
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(read_file(table));
        std::string line;
        // The first line of each table is the column header.
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            std::istringstream f(line);
            std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
            f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
                inode;
            // "0A" is the kernel's listen state in these tables; sockets in any other state are
            // skipped.
            if (state != "0A") continue;
            for (const auto& i : inodes)
                if (i == inode) return true;
        }
    }
    return false;
}

// A TCP relay on the loopback between desks and the site that the test can
// cut: while cut, new connections are closed at once.
class Relay {
  public:
    // Listens on a port of the system's choosing and forwards each accepted connection to port
    // `to` on the loopback, with one pump thread per connection.
    explicit Relay(int to) : to_(to) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 64);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~Relay() {
        // Shutting the listener down makes the blocked accept fail, which ends accept_loop. Its
        // thread is joined before pumps_, because only that thread adds to pumps_.
        done_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
        for (auto& t : pumps_)
            t.join();
    }
    int port() const { return port_; }
    void cut(bool cut) { cut_ = cut; }

  private:
    void accept_loop() {
        while (!done_) {
            // A failed accept ends the loop; that is how shutdown in the destructor stops it.
            const int in = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (in < 0) return;
            // Only new connections are refused; connections already being pumped are left open.
            if (cut_) {
                ::close(in);
                continue;
            }
            const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(to_));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // When the target does not accept, both sockets are closed and the incoming connection
            // is simply dropped.
            if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(in);
                ::close(out);
                continue;
            }
            pumps_.emplace_back([this, in, out] { pump(in, out); });
        }
    }
    // Copies both ways until either side closes (or the relay ends).
    void pump(int a, int b) {
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        char buffer[16384];
        while (!done_) {
            // A 100 ms timeout lets the loop see done_ even on a connection with no traffic.
            if (::poll(fds, 2, 100) < 0) break;
            bool closed = false;
            for (int i = 0; i < 2 && !closed; ++i) {
                if (fds[i].revents == 0) continue;
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                // End of file, a read error or a short write ends the copy in both directions, and
                // both sockets are closed.
                closed = n <= 0 || ::write(fds[1 - i].fd, buffer, static_cast<std::size_t>(n)) != n;
            }
            if (closed) break;
        }
        ::close(a);
        ::close(b);
    }

    int to_;
    int listener_ = -1;
    int port_ = 0;
    // Set by the test thread and read by the accept thread, hence atomic.
    std::atomic<bool> cut_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
    std::vector<std::thread> pumps_;
};

class SiteTest : public ::testing::Test {
  protected:
    static constexpr int kDesks = 2;

    // Each desk gets its own simulator holding an EM4150 tag whose last serial byte is 0x40 + d.
    // ZARVEL_COM1 is pointed at that simulator before the tag is issued through the front-desk
    // reader. After the loop the process-wide ZARVEL_COM1 names the last simulator only, which is
    // why start_desk passes each desk its own value.
    void SetUp() override {
        char pattern[] = "/tmp/keycardd-site-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        for (const char* v : {"ZARVEL_COM2", "ZARVEL_COM3", "ZARVEL_COM4"})
            setenv(v, "/nonexistent", 1);
        setenv("MWIC_CARD", (dir_ / "no-card.json").c_str(), 1);
        // Each desk's reader with an EM4150 tag issued for this hotel.
        for (int d = 0; d < kDesks; ++d) {
            sims_[d] = std::make_unique<rfsim::PtyServer>();
            sims_[d]->field().insert(
                rfsim::Em4150({0x1A, 0x2B, 0x3C, static_cast<std::uint8_t>(0x40 + d)}));
            setenv("ZARVEL_COM1", sims_[d]->slave_path().c_str(), 1);
            frontdesk::RfReader com1("COM1");
            ASSERT_TRUE(frontdesk::issue_card(com1, frontdesk::Card::em4150).result.ok());
        }
        // The site's port is chosen once, so a restarted site listens on the same port and the
        // desks' URL stays valid.
        port_ = free_port();
    }

    // Desks are stopped before the site, the relay and the simulators. The folder is kept when the
    // test failed, so the logs and journals can be read.
    void TearDown() override {
        for (auto& d : desks_)
            d.reset();
        site_.reset();
        relay_.reset();
        for (auto& s : sims_)
            s.reset();
        if (!HasFailure()) fs::remove_all(dir_);
    }

    // Used for the desks' URL: through the relay when one exists, otherwise straight to the site.
    // client() always goes straight to the site, so cutting the relay affects only the desks.
    std::string site_url() const {
        return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") +
               std::to_string(relay_ ? relay_->port() : port_);
    }

    // Only desk-1 declares its reader "rf" in the site's config; desk-2 declares none, so
    // desk-2:rf is not listed until that desk connects or another part of the config names it.
    // desk_offline_ms of 2000 is the bound the killed-desk test measures against. `extra` comes
    // before the [[desk]] tables so that its keys and tables are not read as part of a desk.
    void start_site(const std::string& extra = {}) {
        fs::create_directories(dir_ / "site");
        std::ofstream(dir_ / "site" / "keycardd.toml")
            << "listen = \"127.0.0.1:" << port_ << "\"\n"
            << "token_file = \"token\"\njournal = \"journal.sqlite\"\ncard_wait_ms = 3000\n"
            << "desk_offline_ms = 2000\n"
            << (tls_ ? "tls_certificate = \"../cert.pem\"\ntls_key = \"../cert.key\"\n" : "")
            << extra << "[[desk]]\nname = \"desk-1\"\ntoken_file = \"desks/desk-1.token\"\n"
            << "readers = [\"rf\"]\n"
            << "[[desk]]\nname = \"desk-2\"\ntoken_file = \"desks/desk-2.token\"\n";
        site_ = std::make_unique<Process>(
            std::vector<std::string>{KEYCARDD_PATH, "--config",
                                     (dir_ / "site" / "keycardd.toml").string()},
            dir_ / "site" / "keycardd.log");
        ASSERT_TRUE(eventually([&] {
            return read_file(dir_ / "site" / "keycardd.log").find("listening on") !=
                   std::string::npos;
        })) << read_file(dir_ / "site" / "keycardd.log");
        token_ = read_file(dir_ / "site" / "token");
        // Trailing newlines are dropped before the token is used as a bearer token.
        token_.erase(token_.find_last_not_of("\n") + 1);
    }

    fs::path desk_dir(int d) const { return dir_ / ("desk-" + std::to_string(d + 1)); }
    std::string desk_log(int d) const { return read_file(desk_dir(d) / "keycardd.log"); }

    // Starts desk d (0 or 1) on its own simulator; `token` replaces its copy
    // of the site's token when given.
    void start_desk(int d, const std::string& token = {}, const std::string& extra = {}) {
        const fs::path dir = desk_dir(d);
        fs::create_directories(dir);
        const std::string name = "desk-" + std::to_string(d + 1);
        // Without `token`, the desk gets the token the site wrote for it under desks/.
        std::ofstream(dir / "site.token")
            << (token.empty() ? read_file(dir_ / "site" / "desks" / (name + ".token")) : token);
        std::ofstream(dir / "keycardd.toml")
            << "token_file = \"token\"\njournal = \"journal.sqlite\"\ncard_wait_ms = 3000\n"
            << "[site]\nurl = \"" << site_url() << "\"\ndesk = \"" << name
            << "\"\ntoken_file = \"site.token\"\n"
            << extra << "[[reader]]\nname = \"rf\"\nkind = \"rf\"\nport = \"COM1\"\n";
        desks_[d] = std::make_unique<Process>(
            std::vector<std::string>{KEYCARDD_PATH, "--config", (dir / "keycardd.toml").string()},
            dir / "keycardd.log",
            std::vector<std::string>{"ZARVEL_COM1=" + sims_[d]->slave_path()});
    }

    // Plain HTTP, always straight to the site's port; the TLS test queries with curl instead.
    std::unique_ptr<httplib::Client> client() const {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
        c->set_read_timeout(30, 0);
        c->set_bearer_token_auth(token_.c_str());
        return c;
    }

    // A request that fails gives null, which state_of iterates as an empty list.
    json readers() const {
        auto res = client()->Get("/v1/readers");
        return res ? json::parse(res->body, nullptr, false)["readers"] : json();
    }
    // "absent" means the site does not list the reader at all, which is distinct from "offline".
    std::string state_of(const std::string& name) const {
        for (const auto& r : readers())
            if (r["name"] == name) return r["state"];
        return "absent";
    }
    bool desk_up(int d) const {
        return state_of("desk-" + std::to_string(d + 1) + ":rf") == "idle";
    }

    std::pair<int, json> encode(const std::string& reader, int room) const {
        const json body = {{"reader", reader},
                           {"card", "em4150"},
                           {"key",
                            {{"room", room},
                             {"floor", 2},
                             {"valid_from", "2026-12-12T14:00"},
                             {"valid_to", "2030-12-14T12:00"}}}};
        auto res = client()->Post("/v1/keys", body.dump(), "application/json");
        if (!res) return {0, json()};
        return {res->status, json::parse(res->body, nullptr, false)};
    }
    std::pair<int, json> read(const std::string& reader) const {
        auto res = client()->Get("/v1/readers/" + reader + "/key?card=em4150");
        if (!res) return {0, json()};
        return {res->status, json::parse(res->body, nullptr, false)};
    }
    json journal_row(std::int64_t id) const {
        // Asks for at most one entry before id + 1, expected to be entry `id` itself; for example,
        // id 42 asks with before=43. An empty result gives null.
        auto res = client()->Get("/v1/journal?limit=1&before=" + std::to_string(id + 1));
        if (!res) return json();
        const json rows = json::parse(res->body, nullptr, false)["entries"];
        return rows.empty() ? json() : rows[0];
    }

    fs::path dir_;
    int port_ = 0;
    bool tls_ = false;
    std::string token_;
    std::unique_ptr<rfsim::PtyServer> sims_[kDesks];
    std::unique_ptr<Process> site_;
    std::unique_ptr<Process> desks_[kDesks];
    std::unique_ptr<Relay> relay_; ///< between the desks and the site, when set
};

} // namespace

TEST_F(SiteTest, EncodesAndReadsOnBothDesksThroughTheSite) {
    start_site();
    // Before any desk connects, the config's desk reader is listed offline.
    const json before = readers();
    ASSERT_EQ(before.size(), 1u) << before;
    EXPECT_EQ(before[0]["name"], "desk-1:rf");
    EXPECT_EQ(before[0]["state"], "offline");
    EXPECT_TRUE(before[0]["last_seen"].is_null());

    start_desk(0);
    start_desk(1);
    ASSERT_TRUE(eventually([&] { return desk_up(0) && desk_up(1); })) << readers();
    for (int d = 0; d < kDesks; ++d) {
        // Desks reach the site only by dialling out; none may listen.
        EXPECT_FALSE(listens(desks_[d]->pid())) << "desk " << d + 1 << " opened a listening socket";
        const std::string reader = "desk-" + std::to_string(d + 1) + ":rf";
        const auto [status, written] = encode(reader, 10 + d);
        ASSERT_EQ(status, 201) << written;
        // The UIDs follow the serials from SetUp: last byte 0x40 for desk 1 and 0x41 for desk 2.
        EXPECT_EQ(written["card_uid"], d == 0 ? "1A2B3C40" : "1A2B3C41");
        EXPECT_TRUE(written["verified"].get<bool>());
        const auto [rstatus, found] = read(reader);
        ASSERT_EQ(rstatus, 200) << found;
        EXPECT_EQ(found["key"]["room"], 10 + d);
        const json row = journal_row(written["journal_id"]);
        EXPECT_EQ(row["reader"], reader);
        EXPECT_EQ(row["outcome"], "complete");
    }
    for (const auto& r : readers()) {
        EXPECT_EQ(r["state"], "idle") << r;
        EXPECT_TRUE(r["last_seen"].is_string()) << r;
        // The desk is the name up to the colon, for example "desk-1" from "desk-1:rf".
        EXPECT_EQ(r["desk"], r["name"].get<std::string>().substr(0, 6));
    }
}

TEST_F(SiteTest, AKilledDeskIsOfflineAndComesBackWithoutRestartingTheSite) {
    start_site();
    start_desk(0);
    start_desk(1);
    ASSERT_TRUE(eventually([&] { return desk_up(0) && desk_up(1); }));
    desks_[0]->kill_now();
    const auto killed = Clock::now();
    ASSERT_TRUE(eventually([&] { return state_of("desk-1:rf") == "offline"; }, 5s));
    // The bound is desk_offline_ms plus 500 ms for the polling of /v1/readers.
    EXPECT_LT(Clock::now() - killed,
              2000ms + 500ms); // desk_offline_ms, and the poll of /v1/readers
    const auto asked = Clock::now();
    const auto [status, body] = encode("desk-1:rf", 3);
    EXPECT_EQ(status, 503);
    EXPECT_NE(body["error"].get<std::string>().find("desk desk-1 is offline"), std::string::npos)
        << body;
    // An offline desk is refused at once instead of the request waiting out card_wait_ms.
    EXPECT_LT(Clock::now() - asked, 500ms);
    EXPECT_EQ(state_of("desk-2:rf"), "idle");
    EXPECT_EQ(encode("desk-2:rf", 4).first, 201);

    // The same desk process is started again while the site keeps running.
    start_desk(0);
    ASSERT_TRUE(eventually([&] { return desk_up(0); }));
    EXPECT_EQ(encode("desk-1:rf", 5).first, 201);
}

TEST_F(SiteTest, ADeskKilledHoldingAJobCompletesItsRowWhenItIsBack) {
    start_site();
    // Desks reach the site through the relay, so the test can later cut their link alone.
    relay_ = std::make_unique<Relay>(port_);
    start_desk(0);
    ASSERT_TRUE(eventually([&] { return desk_up(0); }));
    // The desk takes the job and waits for a card; its link is cut; the
    // card comes, is written, and the result cannot be sent; then the desk
    // is killed.
    const auto tag = sims_[0]->field().tag();
    ASSERT_TRUE(tag);
    // With the tag out of the field, the desk holds the job and waits for a card, which shows as
    // "busy".
    sims_[0]->field().remove();
    auto caller = std::async(std::launch::async, [&] { return encode("desk-1:rf", 7); });
    ASSERT_TRUE(eventually([&] { return state_of("desk-1:rf") == "busy"; }));
    std::this_thread::sleep_for(200ms);
    // From here on, new desk connections to the site are closed at once; the test's own requests
    // go straight to the site.
    relay_->cut(true);
    sims_[0]->field().insert(*tag);
    // The result is in the desk's own journal file before it is sent.
    ASSERT_TRUE(eventually([&] {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2((desk_dir(0) / "journal.sqlite").c_str(), &db, SQLITE_OPEN_READONLY,
                            nullptr) != SQLITE_OK) {
            // Closed even on failure, since sqlite3_open_v2 can hand back a handle even when the
            // open fails.
            sqlite3_close(db);
            return false;
        }
        sqlite3_stmt* s = nullptr;
        bool done = false;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM site_jobs WHERE result IS NOT NULL", -1,
                               &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            done = sqlite3_column_int(s, 0) == 1;
        sqlite3_finalize(s);
        sqlite3_close(db);
        return done;
    }));
    desks_[0]->kill_now();
    const auto [status, body] = caller.get();
    EXPECT_EQ(status, 503) << body;
    // The caller's failed request still names the site's journal row, which is expected to stay
    // "unknown" while the desk is gone.
    const std::int64_t row = body.value("journal_id", 0);
    ASSERT_GT(row, 0) << body;
    EXPECT_EQ(journal_row(row)["outcome"], "unknown");

    relay_->cut(false);
    start_desk(0);
    // The restarted desk reports the recorded result; the site's row becomes complete and its
    // meaning names the late report.
    ASSERT_TRUE(eventually([&] { return journal_row(row)["outcome"] == "complete"; }))
        << journal_row(row);
    const json done = journal_row(row);
    EXPECT_EQ(done["card_uid"], "1A2B3C40");
    EXPECT_NE(done["meaning"].get<std::string>().find("reported late by desk desk-1"),
              std::string::npos);
    // Reading the card gives room 7, the room of the request the journal recorded.
    EXPECT_EQ(read("desk-1:rf").second["key"]["room"], 7); // written once, as journalled
}

TEST_F(SiteTest, BothDesksSurviveARestartOfTheSite) {
    start_site();
    start_desk(0);
    start_desk(1);
    ASSERT_TRUE(eventually([&] { return desk_up(0) && desk_up(1); }));
    const auto stopping = Clock::now();
    // SIGTERM must end the site within 5 s while the desks hold open polls to it.
    ASSERT_TRUE(site_->stop(5s)) << "the site did not stop while desks held polls";
    EXPECT_LT(Clock::now() - stopping, 5s);
    start_site();
    // The desks reconnect to the restarted site on the same port; 20 s allows for their retries.
    ASSERT_TRUE(eventually([&] { return desk_up(0) && desk_up(1); }, 20s)) << readers();
    EXPECT_EQ(encode("desk-1:rf", 1).first, 201);
    EXPECT_EQ(encode("desk-2:rf", 2).first, 201);
}

TEST_F(SiteTest, AWrongDeskTokenIsRefusedAndNeverShown) {
    start_site();
    // A token that is not the one the site wrote for desk-2.
    start_desk(1, "0123456789abcdef");
    ASSERT_TRUE(eventually([&] { return desk_log(1).find("refused") != std::string::npos; }))
        << desk_log(1);
    // The desk's log is expected to show the refusal with the HTTP status 401.
    EXPECT_NE(desk_log(1).find("(401"), std::string::npos) << desk_log(1);
    EXPECT_EQ(state_of("desk-2:rf"), "absent"); // never shown as the desk
    // A client's token opens no desk route, a desk's no client route.
    auto c = client();
    // A client token is refused on the desk route.
    EXPECT_EQ(c->Post("/v1/desk/connect", R"({"readers": []})", "application/json")->status, 401);
    httplib::Client as_desk("127.0.0.1", port_);
    const std::string desk_token = read_file(dir_ / "site" / "desks" / "desk-1.token");
    as_desk.set_bearer_token_auth(desk_token.substr(0, desk_token.find('\n')).c_str());
    // The desk's token, cut at its newline, is refused on a client route.
    EXPECT_EQ(as_desk.Get("/v1/readers")->status, 401);
}

TEST_F(SiteTest, APmsRequestReachesTheDeskItsKcNames) {
    const fs::path script = dir_ / "session.pms";
    // A script run by the PMS simulator: two key requests, KC1 and KC2, each expected to be
    // answered with the UID of the matching desk's tag.
    std::ofstream(script) << "start\n"
                             "send KR|KC1|KTN|RN206|WS1|GD{DATE+2}|DT11:00|\n"
                             "expect KA AS=OK KC=1 RN=206 $2=1A2B3C40\n"
                             "send KR|KC2|KTN|RN207|WS2|GD{DATE+2}|DT11:00|\n"
                             "expect KA AS=OK KC=2 RN=207 $2=1A2B3C41\n";
    // The PMS comes once both desks are up; the site dials it until then.
    const std::string pms_port = std::to_string(free_port());
    // The PMS port is chosen now but nobody listens on it until the simulator starts below. KC 1
    // is mapped to desk-1:rf and KC 2 to desk-2:rf.
    start_site("[pms]\nhost = \"127.0.0.1\"\nport = " + pms_port +
               "\n[[pms.encoder]]\nkc = \"1\"\nreader = \"desk-1:rf\"\ncard = \"em4150\"\n"
               "[[pms.encoder]]\nkc = \"2\"\nreader = \"desk-2:rf\"\ncard = \"em4150\"\n");
    // desk-2:rf is listed as offline because the PMS encoder names it; the site's [[desk]] table
    // declares no readers for desk-2.
    EXPECT_EQ(state_of("desk-2:rf"), "offline"); // named by the PMS's encoder only
    start_desk(0);
    start_desk(1);
    ASSERT_TRUE(eventually([&] { return desk_up(0) && desk_up(1); }));
    Process pms({PMS_SIM_PATH, "--listen", "127.0.0.1:" + pms_port, "--script", script.string(),
                 "--answer-timeout-ms", "20000"},
                dir_ / "pms.log");
    int status = -1;
    // The simulator exits when its script ends. Up to 30 s is allowed, and exit code 0 is expected
    // when every expect line matched.
    ASSERT_TRUE(eventually([&] { return waitpid(pms.pid(), &status, WNOHANG) == pms.pid(); }, 30s))
        << read_file(dir_ / "pms.log");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(dir_ / "pms.log");
}

TEST_F(SiteTest, DesksVerifyTheSitesCertificate) {
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
        "-subj /CN=keycardd-site -addext subjectAltName=IP:127.0.0.1 -keyout " +
        (dir_ / "cert.key").string() + " -out " + (dir_ / "cert.pem").string() + " 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    tls_ = true;
    start_site();
    // Only desk 1 is given the certificate as its ca_file.
    start_desk(0, {}, "ca_file = \"../cert.pem\"\n");
    start_desk(1); // trusts the system store only
    // With TLS on, client() (plain HTTP) cannot be used, so the reader list is fetched with curl
    // trusting the same certificate. A failed curl gives "no answer".
    auto state = [&](const std::string& name) -> std::string {
        const fs::path out = dir_ / "readers.json";
        const std::string curl = "curl -s --cacert " + (dir_ / "cert.pem").string() +
                                 " -H 'Authorization: Bearer " + token_ + "' " + site_url() +
                                 "/v1/readers > " + out.string();
        if (std::system(curl.c_str()) != 0) return "no answer";
        const json list = json::parse(read_file(out), nullptr, false)["readers"];
        for (const auto& r : list)
            if (r["name"] == name) return r["state"];
        return "absent";
    };
    ASSERT_TRUE(eventually([&] { return state("desk-1:rf") == "idle"; })) << desk_log(0);
    ASSERT_TRUE(eventually([&] {
        return desk_log(1).find("cannot verify the certificate") != std::string::npos;
    })) << desk_log(1);
    // Desk 2 could not verify the site's certificate, so the site never lists its reader.
    EXPECT_EQ(state("desk-2:rf"), "absent");
}
