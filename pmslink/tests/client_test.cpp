// The TCP client against the PMS simulator over the loopback, with a fake
// card desk: reconnect, a busy encoder, bad records, refused requests, and LE
// on stop. Each case runs one pms-sim script, which fails on any answer it
// did not expect.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fake_desk.h"
#include "pmslink/client.h"

using namespace pmslink;
using namespace pmslink::testing_support;
using namespace std::chrono_literals;

extern char** environ;

namespace {

// pms-sim running one script; killed if the test leaves it running.
class PmsSim {
  public:
    explicit PmsSim(const std::string& script) {
        out_ = std::string(::testing::TempDir()) + "pms-sim-" + std::to_string(::getpid()) + "-" +
               std::to_string(++counter_) + ".out";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string path = std::string(PMSLINK_TEST_DATA) + "/" + script;
        std::vector<std::string> args = {
            PMS_SIM, "--script", path, "--answer-timeout-ms", "10000", "--accept-timeout-ms",
            "10000"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, PMS_SIM, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~PmsSim() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::remove(out_.c_str());
    }

    // The port from the first line of its output (0 when it never came).
    int port() {
        for (int i = 0; i < 100; ++i) {
            const std::string text = output();
            const auto nl = text.find('\n');
            if (nl != std::string::npos) return std::atoi(text.c_str() + text.rfind(':', nl) + 1);
            std::this_thread::sleep_for(50ms);
        }
        return 0;
    }

    // Waits up to `limit` for the script to end; its exit status, or -1.
    int wait(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

    std::string output() const {
        std::FILE* f = std::fopen(out_.c_str(), "r");
        if (!f) return {};
        std::string text;
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        std::fclose(f);
        return text;
    }

  private:
    static inline int counter_ = 0;
    pid_t pid_ = -1;
    std::string out_;
};

struct ClientFixture : testing::Test {
    Settings settings = test_settings();
    FakeDesk desk;
    MemoryRoomSerials serials;
    KeyHandler handler{settings, desk, serials, frontdesk::local_clock};
    std::mutex log_mutex;
    std::vector<std::string> log;

    ClientOptions options() {
        ClientOptions o;
        o.first_retry = 100ms;
        o.max_retry = 400ms;
        o.log = [this](const std::string& line) {
            std::lock_guard lock(log_mutex);
            log.push_back(line);
        };
        return o;
    }

    std::string joined_log() {
        std::lock_guard lock(log_mutex);
        std::string all;
        for (const auto& l : log)
            all += l + "\n";
        return all;
    }

    // Runs `script` against a client; the simulator's exit status.
    int run(const std::string& script, int* connections = nullptr) {
        PmsSim sim(script);
        settings.port = sim.port();
        EXPECT_NE(settings.port, 0);
        PmsClient client(settings, handler, options());
        client.start();
        const int status = sim.wait(20s);
        if (connections) *connections = client.connections();
        client.stop();
        EXPECT_EQ(status, 0) << sim.output() << "--- client log:\n" << joined_log();
        return status;
    }
};

TEST_F(ClientFixture, ReconnectsAfterThePmsDropsTheLink) {
    int connections = 0;
    run("reconnect.pms", &connections);
    EXPECT_EQ(connections, 2);
    ASSERT_EQ(desk.write_count(), 2u);
    EXPECT_EQ(desk.writes[0].key.card_serial, 1);
    EXPECT_EQ(desk.writes[1].key.card_serial, 1); // the duplicate keeps the number
}

// The PMS drops the link while a key is written: the KA has no link left to
// go to, and the desk hears which operation went unanswered.
TEST_F(ClientFixture, AnAnswerLostToADroppedLinkIsReported) {
    desk.during = [] { std::this_thread::sleep_for(500ms); };
    run("lost.pms");
    ASSERT_EQ(desk.write_count(), 1u);
    std::lock_guard lock(desk.mutex);
    EXPECT_EQ(desk.unanswered, std::vector<std::int64_t>{1});
    EXPECT_NE(joined_log().find("journalled as unanswered"), std::string::npos);
}

TEST_F(ClientFixture, BusyEncoderAnswersBY) {
    desk.during = [] { std::this_thread::sleep_for(1500ms); };
    run("busy.pms");
    EXPECT_EQ(desk.write_count(), 1u);
}

TEST_F(ClientFixture, BadRecordsAreDroppedAndTheLinkStaysUp) {
    run("malformed.pms");
    EXPECT_EQ(desk.write_count(), 1u);
    const std::string all = joined_log();
    EXPECT_NE(all.find("(malformed record)"), std::string::npos) << all;
    EXPECT_NE(all.find("dropped 2001 bytes (oversized record)"), std::string::npos) << all;
    EXPECT_NE(all.find("record type XY is not supported"), std::string::npos) << all;
}

TEST_F(ClientFixture, UnknownEncoderOrRoomTouchesNoCard) {
    run("unknown.pms");
    EXPECT_EQ(desk.write_count(), 0u);
    EXPECT_EQ(desk.reads, 0);
}

TEST_F(ClientFixture, StopSendsLinkEnd) {
    PmsSim sim("stop.pms");
    settings.port = sim.port();
    PmsClient client(settings, handler, options());
    client.start();
    for (int i = 0; i < 200 && !client.link_alive(); ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(client.link_alive()) << sim.output();
    client.stop();
    EXPECT_EQ(sim.wait(10s), 0) << sim.output();
}

TEST_F(ClientFixture, RetriesWhileThePmsIsDown) {
    // Nothing listens on the port: the client keeps trying and logs it once.
    settings.port = 1; // privileged and unused on the loopback
    PmsClient client(settings, handler, options());
    client.start();
    std::this_thread::sleep_for(700ms);
    client.stop();
    const std::string all = joined_log();
    std::size_t count = 0;
    for (std::size_t p = all.find("cannot connect"); p != std::string::npos;
         p = all.find("cannot connect", p + 1))
        ++count;
    EXPECT_EQ(count, 1u) << all;
    EXPECT_EQ(client.connections(), 0);
}

} // namespace
