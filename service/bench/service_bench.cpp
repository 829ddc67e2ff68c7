// A verified key write through keycardd against the wire time of the write
// and its read-back, and against the same write through the front-desk layer,
// on reader simulators paced at a real line rate.
//
//   service_bench [--reps N] [--baud B] [--journal-dir DIR]
//
// One factory tag per RF card family, each on its own paced pseudo-terminal
// (EM4150 on COM1, T5557 on COM2), issued through the layer. For each family
// the median of N calls (default 30) of:
//   frontdesk, no verify / verified   the front-desk layer's write_key
//   keycardd, no verify / verified    POST /v1/keys on one kept-alive
//                                     connection: HTTP, journal (two
//                                     synchronous commits), the worker, and
//                                     the same write_key
// then GET /v1/health's requests per second from four kept-alive clients,
// alone and with 200 idle connections open,
// and, for scripts, a line "SERVICE card verified_ms wire_ms ratio" per
// family. The wire time (9600 baud) comes from the frame sizes of
// BENCHMARKS.md section (b). keycardd runs as its own process
// (KEYCARDD_PATH) with its journal in --journal-dir (default: the current
// folder; put it on the disk the service would use, not a RAM file system).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <httplib.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frontdesk.h"
#include "rfsim.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Requests per second of GET /v1/health from kHealthClients kept-alive
// clients, each asking in turn, over kHealthSeconds.
constexpr int kHealthClients = 4;
constexpr double kHealthSeconds = 3;
constexpr int kIdleConnections = 200;

double health_rate(int port) {
    std::atomic<long> answered{0};
    const auto end = Clock::now() + std::chrono::duration<double>(kHealthSeconds);
    std::vector<std::thread> clients;
    for (int i = 0; i < kHealthClients; ++i)
        clients.emplace_back([&] {
            httplib::Client http("127.0.0.1", port);
            http.set_keep_alive(true);
            http.set_tcp_nodelay(true);
            while (Clock::now() < end)
                if (auto res = http.Get("/v1/health"); res && res->status == 200) ++answered;
        });
    for (auto& c : clients)
        c.join();
    return static_cast<double>(answered.load()) / kHealthSeconds;
}

// A connection that says nothing.
class IdleConnection {
  public:
    explicit IdleConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    IdleConnection(IdleConnection&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    IdleConnection(const IdleConnection&) = delete;
    IdleConnection& operator=(const IdleConnection&) = delete;
    ~IdleConnection() {
        if (fd_ >= 0) ::close(fd_);
    }

  private:
    int fd_;
};

double median_ms(int reps, const std::function<bool()>& call) {
    std::vector<double> ms;
    call(); // warm-up
    for (int i = 0; i < reps; ++i) {
        const auto t0 = Clock::now();
        if (!call()) {
            std::fprintf(stderr, "service_bench: a call failed\n");
            std::exit(1);
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

int main(int argc, char** argv) {
    int reps = 30;
    long baud = 9600;
    std::filesystem::path journal_dir = std::filesystem::current_path();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--reps")
            reps = std::atoi(argv[i + 1]);
        else if (a == "--baud")
            baud = std::atol(argv[i + 1]);
        else if (a == "--journal-dir")
            journal_dir = argv[i + 1];
    }
    if (reps < 1) reps = 1;

    // Wire time of wrkey_* plus one rdkey_* at 9600 baud.
    struct Family {
        frontdesk::Card card;
        const char* reader;
        double wire_ms;
        std::unique_ptr<rfsim::PtyServer> sim;
        double fd_plain = 0, fd_verified = 0, svc_plain = 0, svc_verified = 0;
    };
    Family families[] = {
        {frontdesk::Card::em4150, "desk-em", 131.25 + 75.0, nullptr},
        {frontdesk::Card::t5557, "desk-t5", 145.833 + 75.0, nullptr},
    };
    const std::filesystem::path dir = journal_dir / ("service-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const frontdesk::Key key = [] {
        frontdesk::Key k;
        k.room = 12;
        k.valid_from = {2026, 12, 12, 14, 0};
        k.valid_to = {2026, 12, 14, 12, 0};
        return k;
    }();
    std::string readers;
    int port_number = 1;
    for (Family& f : families) {
        f.sim = std::make_unique<rfsim::PtyServer>();
        const std::string com = "COM" + std::to_string(port_number++);
        setenv(("ZARVEL_" + com).c_str(), f.sim->slave_path().c_str(), 1);
        if (f.card == frontdesk::Card::em4150)
            f.sim->field().insert(rfsim::Em4150({0x1A, 0x2B, 0x3C, 0x4D}));
        else
            f.sim->field().insert(rfsim::T5557({0x55, 0x66, 0x77, 0x88}));
        f.sim->set_pacing(baud);
        readers += std::string("[[reader]]\nname = \"") + f.reader +
                   "\"\nkind = \"rf\"\nport = \"" + com + "\"\n";
        frontdesk::RfReader reader(com);
        if (!frontdesk::issue_card(reader, f.card).result.ok()) {
            std::fprintf(stderr, "service_bench: cannot issue the %s tag\n",
                         frontdesk::card_name(f.card));
            return 1;
        }
        frontdesk::WriteOptions options;
        options.wait.timeout = std::chrono::milliseconds(15000);
        options.verify = false;
        f.fd_plain = median_ms(
            reps, [&] { return frontdesk::write_key(reader, f.card, key, options).result.ok(); });
        options.verify = true;
        f.fd_verified = median_ms(
            reps, [&] { return frontdesk::write_key(reader, f.card, key, options).result.ok(); });
    }

    std::ofstream(dir / "keycardd.toml") << "listen = \"127.0.0.1:0\"\ntoken_file = \"token\"\n"
                                            "journal = \"journal.sqlite\"\ncard_wait_ms = 15000\n"
                                         << readers;
    std::string config = (dir / "keycardd.toml").string(), flag = "--config";
    std::string program = KEYCARDD_PATH;
    char* args[] = {program.data(), flag.data(), config.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output carries the page's login address (with the token): not shown.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "keycardd.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    if (posix_spawn(&pid, KEYCARDD_PATH, &actions, nullptr, args, environ) != 0) {
        std::fprintf(stderr, "service_bench: cannot start keycardd\n");
        return 1;
    }
    posix_spawn_file_actions_destroy(&actions);
    double health_idle_none = 0, health_idle_many = 0;
    int port = 0;
    for (int i = 0; i < 500 && port == 0; ++i) {
        const std::string log = read_all(dir / "keycardd.log");
        const auto at = log.find("listening on http://127.0.0.1:");
        if (at != std::string::npos && log.find('\n', at) != std::string::npos)
            port = std::stoi(log.substr(at + 30));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (port != 0) {
        std::string token = read_all(dir / "token");
        token.erase(token.find_last_not_of("\n") + 1);
        httplib::Client http("127.0.0.1", port);
        http.set_keep_alive(true);
        http.set_tcp_nodelay(true);
        http.set_read_timeout(30, 0);
        http.set_bearer_token_auth(token.c_str());
        for (Family& f : families) {
            auto post = [&](bool verify) {
                const nlohmann::json body = {{"reader", f.reader},
                                             {"card", frontdesk::card_name(f.card)},
                                             {"verify", verify},
                                             {"key",
                                              {{"room", 12},
                                               {"valid_from", "2026-12-12T14:00"},
                                               {"valid_to", "2098-12-14T12:00"}}}};
                auto res = http.Post("/v1/keys", body.dump(), "application/json");
                return res && res->status == 201;
            };
            f.svc_plain = median_ms(reps, [&] { return post(false); });
            f.svc_verified = median_ms(reps, [&] { return post(true); });
        }
        health_idle_none = health_rate(port);
        std::vector<IdleConnection> idle;
        for (int i = 0; i < kIdleConnections; ++i)
            idle.emplace_back(port);
        health_idle_many = health_rate(port);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
    if (port == 0) {
        std::fprintf(stderr, "service_bench: keycardd did not start\n");
        return 1;
    }

    for (const Family& f : families) {
        const char* name = frontdesk::card_name(f.card);
        std::printf("key write on a %s at %ld baud, median of %d calls\n", name, baud, reps);
        std::printf("  %-28s %8.1f ms\n", "frontdesk, no verify", f.fd_plain);
        std::printf("  %-28s %8.1f ms   x%.3f of frontdesk\n", "keycardd, no verify", f.svc_plain,
                    f.svc_plain / f.fd_plain);
        std::printf("  %-28s %8.1f ms\n", "frontdesk, verified", f.fd_verified);
        std::printf("  %-28s %8.1f ms   x%.3f of frontdesk\n", "keycardd, verified", f.svc_verified,
                    f.svc_verified / f.fd_verified);
        std::printf("  %-28s %8.2f ms   x%.3f of the wire\n", "wire: write + read-back", f.wire_ms,
                    f.svc_verified / f.wire_ms);
    }
    std::printf("GET /v1/health, %d kept-alive clients for %.0f s\n", kHealthClients,
                kHealthSeconds);
    std::printf("  %-28s %8.0f requests/s\n", "no other connection", health_idle_none);
    std::printf("  %-28s %8.0f requests/s\n", "200 idle connections open", health_idle_many);
    for (const Family& f : families)
        std::printf("SERVICE %s %.1f %.2f %.3f\n", frontdesk::card_name(f.card), f.svc_verified,
                    f.wire_ms, f.svc_verified / f.wire_ms);
    return 0;
}
