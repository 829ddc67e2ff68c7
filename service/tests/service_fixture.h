// A keycardd process on the reader simulators, as a front desk would run it:
// two RF readers (pseudo-terminals served in this process, COM1 and COM2)
// with issued tags, the contact reader on an issued SLE4442 card image (all
// three issued through the front-desk layer, as a hotel issues them), and
// keycardd started as a program on the loopback. Everything started is
// stopped when the fixture ends.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frontdesk.h"
#include "rfsim.h"

extern char** environ;

namespace keycardd_test {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Runs a program to its end and returns its exit code, or -1 when it cannot be started or ends by
// a signal. posix_spawn does not search PATH, so args[0] must be a path.
inline int run_program(std::vector<std::string> args) {
    std::vector<char*> argv;
    // The pointers point into args, which outlives the spawn call, so argv stays valid for it.
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// A running keycardd.
class Daemon {
  public:
    // Starts keycardd with its standard error truncated into `log`, then waits up to 10 s for the
    // line that names its port. On timeout, early exit or a failed spawn, port() stays 0.
    Daemon(const std::filesystem::path& config, const std::filesystem::path& log) : log_(log) {
        std::vector<std::string> args = {KEYCARDD_PATH, "--config", config.string()};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Only descriptor 2 is redirected; O_TRUNC makes log_text() see this run's output alone.
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        if (posix_spawn(&pid_, KEYCARDD_PATH, &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (pid_ > 0 && Clock::now() < deadline && port_ == 0) {
            const std::string text = log_text();
            const auto at = text.find("listening on http://127.0.0.1:");
            if (at != std::string::npos && text.find('\n', at) != std::string::npos)
                port_ = std::stoi(text.substr(at + 30));
            else if (exited())
                break;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~Daemon() {
        if (running_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string log_text() const {
        std::ifstream in(log_);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    /// Sends `sig` and waits up to `limit` for the exit; returns the exit
    /// status, or -1 (then it is killed).
    int stop(int sig, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        // Once the exit has been collected, the stored status is returned again without sending a
        // signal.
        if (!running_) return status_;
        kill(pid_, sig);
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (exited()) return status_;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The limit has passed: the process is killed and reaped, and -1 is returned instead of a
        // status.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        running_ = false;
        return -1;
    }

  private:
    // Reaps the child without blocking. A normal exit stores its code, a signal stores 128 plus
    // the signal number, for example 143 for SIGTERM.
    bool exited() {
        int status = 0;
        if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) != pid_) return false;
        running_ = false;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }
    std::filesystem::path log_;
    pid_t pid_ = -1;
    // Cleared once the child has been reaped, so neither stop() nor the destructor signals a
    // reused pid.
    bool running_ = true;
    int status_ = -1;
    int port_ = 0;
};

/// The readers, their cards and a config for keycardd.
class ServiceTest : public ::testing::Test {
  protected:
    // Serials of the two factory tags put in the simulated fields; the EM4150 goes on COM1 and the
    // T5557 on COM2.
    static constexpr rfsim::Bytes4 kEmSerial = {0x1A, 0x2B, 0x3C, 0x4D};
    static constexpr rfsim::Bytes4 kT5Serial = {0x55, 0x66, 0x77, 0x88};

    // The variables are set before the front-desk readers are opened and before keycardd starts,
    // and keycardd inherits them through environ. COM1 and COM2 lead to the two pseudo-terminals,
    // COM3 and COM4 to a path that does not exist, and MWIC_CARD to the card image in the test
    // folder.
    void SetUp() override {
        char pattern[] = "/tmp/keycardd-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        em_ = std::make_unique<rfsim::PtyServer>();
        t5_ = std::make_unique<rfsim::PtyServer>();
        setenv("ZARVEL_COM1", em_->slave_path().c_str(), 1);
        setenv("ZARVEL_COM2", t5_->slave_path().c_str(), 1);
        for (const char* v : {"ZARVEL_COM3", "ZARVEL_COM4"})
            setenv(v, "/nonexistent", 1);
        setenv("MWIC_CARD", (dir_ / "card.json").c_str(), 1);
        // Factory-fresh cards, issued for this installation as a hotel would.
        em_->field().insert(rfsim::Em4150(kEmSerial));
        t5_->field().insert(rfsim::T5557(kT5Serial));
        // The SLE4442 image has to be created before the contact reader below issues it.
        ASSERT_EQ(run_program({MWIC_CARD_PATH, "new-sle4442", (dir_ / "card.json").string(),
                               "--serial", "11223344"}),
                  0);
        {
            // The readers live only inside this block, so they are closed before keycardd is
            // started by a test.
            frontdesk::RfReader com1("COM1"), com2("COM2");
            frontdesk::ContactReader contact;
            ASSERT_TRUE(frontdesk::issue_card(com1, frontdesk::Card::em4150).result.ok());
            ASSERT_TRUE(frontdesk::issue_card(com2, frontdesk::Card::t5557).result.ok());
            ASSERT_TRUE(frontdesk::issue_card(contact, frontdesk::Card::sle4442).result.ok());
        }
        // Requests logged while issuing are dropped, so the simulators' request lists start empty
        // for the test.
        em_->clear_requests();
        t5_->clear_requests();
    }

    // keycardd is stopped before the simulators it talks to and before the folder holding its
    // config, token and journal is removed.
    void TearDown() override {
        daemon_.reset();
        em_.reset();
        t5_.reset();
        std::filesystem::remove_all(dir_);
    }

    /// Writes the config (the three readers, then `extra` lines) and starts keycardd.
    void start(const std::string& extra = "card_wait_ms = 1000\n") {
        // Port 0 lets the system choose a port; Daemon reads the chosen one from the log. `extra`
        // comes before the [[reader]] tables because in TOML any key after a table header belongs
        // to that table.
        std::ofstream(dir_ / "keycardd.toml") << "listen = \"127.0.0.1:0\"\n"
                                                 "token_file = \"token\"\n"
                                                 "journal = \"journal.sqlite\"\n"
                                              << extra
                                              << "[[reader]]\nname = \"desk-em\"\nkind = "
                                                 "\"rf\"\nport = \"COM1\"\n"
                                                 "[[reader]]\nname = \"desk-t5\"\nkind = "
                                                 "\"rf\"\nport = \"COM2\"\n"
                                                 "[[reader]]\nname = \"desk-contact\"\nkind = "
                                                 "\"contact\"\n";
        daemon_ = std::make_unique<Daemon>(dir_ / "keycardd.toml", dir_ / "keycardd.log");
        ASSERT_GT(daemon_->port(), 0) << daemon_->log_text();
        // token_file is relative, and the test reads it from dir_, the folder of the config.
        std::ifstream in(dir_ / "token");
        std::getline(in, token_);
        ASSERT_FALSE(token_.empty());
    }

    std::unique_ptr<httplib::Client> client() const {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", daemon_->port());
        // 60 s leaves time for requests that wait for a card.
        c->set_read_timeout(60, 0);
        c->set_bearer_token_auth(token_.c_str());
        return c;
    }

    /// POST /v1/keys; returns the status and the parsed body.
    std::pair<int, json> post_key(const json& body) const {
        auto res = client()->Post("/v1/keys", body.dump(), "application/json");
        // A failed request gives status 0 and a body saying why. Bodies are parsed without
        // exceptions, so one that is not JSON gives a discarded value instead of a throw.
        if (!res) return {0, json{{"client error", httplib::to_string(res.error())}}};
        return {res->status, json::parse(res->body, nullptr, false)};
    }
    std::pair<int, json> get(const std::string& path) const {
        auto res = client()->Get(path.c_str());
        if (!res) return {0, json()};
        return {res->status, json::parse(res->body, nullptr, false)};
    }

    // A key request with fixed floor, area, card serial and validity; only the reader, card type
    // and room vary between calls.
    static json key_body(const std::string& reader, const std::string& card, int room) {
        return {{"reader", reader},
                {"card", card},
                {"key",
                 {{"room", room},
                  {"floor", 5},
                  {"area", 2},
                  {"card_serial", 3},
                  {"valid_from", "2026-12-12T14:00"},
                  {"valid_to", "2098-12-14T12:00"}}}};
    }

    std::filesystem::path dir_;
    std::unique_ptr<rfsim::PtyServer> em_, t5_;
    std::unique_ptr<Daemon> daemon_;
    std::string token_;
};

} // namespace keycardd_test
