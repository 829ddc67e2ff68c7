// The time of a key write through keycardd against the same write through
// the libraries directly, on a reader simulator paced at a real line rate.
//
//   service_bench [--reps N] [--baud B] [--journal-dir DIR]
//
// One EM4150 tag, issued for this installation, on a paced pseudo-terminal
// (COM1). Each figure is the median of N calls (default 30):
//   wrkey_4150        Brisal's export alone (no card wait, no read-back)
//   frontdesk, no verify / verified   the front-desk layer's write_key
//   keycardd, no verify / verified    POST /v1/keys on one kept-alive
//                                     connection: HTTP, journal (two
//                                     synchronous commits), the worker, and
//                                     the same write_key
// keycardd runs as its own process (KEYCARDD_PATH) with its journal in
// --journal-dir (default: the current folder; put it on the disk the
// service would use, not a RAM file system).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brisal.h"
#include "frontdesk.h"
#include "rfsim.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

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

    const std::filesystem::path dir = journal_dir / ("service-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    rfsim::PtyServer sim;
    setenv("ZARVEL_COM1", sim.slave_path().c_str(), 1);
    sim.field().insert(rfsim::Em4150({0x1A, 0x2B, 0x3C, 0x4D}));
    sim.set_pacing(baud);

    const frontdesk::Key key = [] {
        frontdesk::Key k;
        k.room = 12;
        k.valid_from = {2026, 12, 12, 14, 0};
        k.valid_to = {2026, 12, 14, 12, 0};
        return k;
    }();
    double raw = 0, fd_plain = 0, fd_verified = 0;
    {
        frontdesk::RfReader reader("COM1");
        if (!frontdesk::issue_card(reader, frontdesk::Card::em4150).result.ok()) {
            std::fprintf(stderr, "service_bench: cannot issue the tag\n");
            return 1;
        }
        frontdesk::Record record = frontdesk::to_record(key);
        raw = median_ms(reps, [&] { return wrkey_4150(reader.handle(), record.data()) == 0; });
        frontdesk::WriteOptions options;
        options.wait.timeout = std::chrono::milliseconds(15000);
        options.verify = false;
        fd_plain = median_ms(reps, [&] {
            return frontdesk::write_key(reader, frontdesk::Card::em4150, key, options).result.ok();
        });
        options.verify = true;
        fd_verified = median_ms(reps, [&] {
            return frontdesk::write_key(reader, frontdesk::Card::em4150, key, options).result.ok();
        });
    }

    std::ofstream(dir / "keycardd.toml") << "listen = \"127.0.0.1:0\"\ntoken_file = \"token\"\n"
                                            "journal = \"journal.sqlite\"\ncard_wait_ms = 15000\n"
                                            "[[reader]]\nname = \"desk\"\nkind = \"rf\"\n"
                                            "port = \"COM1\"\n";
    std::string config = (dir / "keycardd.toml").string(), flag = "--config";
    std::string program = KEYCARDD_PATH;
    char* args[] = {program.data(), flag.data(), config.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "keycardd.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    if (posix_spawn(&pid, KEYCARDD_PATH, &actions, nullptr, args, environ) != 0) {
        std::fprintf(stderr, "service_bench: cannot start keycardd\n");
        return 1;
    }
    posix_spawn_file_actions_destroy(&actions);
    int port = 0;
    for (int i = 0; i < 500 && port == 0; ++i) {
        const std::string log = read_all(dir / "keycardd.log");
        const auto at = log.find("listening on http://127.0.0.1:");
        if (at != std::string::npos && log.find('\n', at) != std::string::npos)
            port = std::stoi(log.substr(at + 30));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    double svc_plain = 0, svc_verified = 0;
    if (port != 0) {
        std::string token = read_all(dir / "token");
        token.erase(token.find_last_not_of("\n") + 1);
        httplib::Client http("127.0.0.1", port);
        http.set_keep_alive(true);
        http.set_tcp_nodelay(true);
        http.set_read_timeout(30, 0);
        http.set_bearer_token_auth(token.c_str());
        auto post = [&](bool verify) {
            const nlohmann::json body = {{"reader", "desk"},
                                         {"card", "em4150"},
                                         {"verify", verify},
                                         {"key",
                                          {{"room", 12},
                                           {"valid_from", "2026-12-12T14:00"},
                                           {"valid_to", "2026-12-14T12:00"}}}};
            auto res = http.Post("/v1/keys", body.dump(), "application/json");
            return res && res->status == 201;
        };
        svc_plain = median_ms(reps, [&] { return post(false); });
        svc_verified = median_ms(reps, [&] { return post(true); });
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
    if (port == 0) {
        std::fprintf(stderr, "service_bench: keycardd did not start\n");
        return 1;
    }

    std::printf("key write on an EM4150 at %ld baud, median of %d calls\n", baud, reps);
    std::printf("  %-28s %8.1f ms\n", "wrkey_4150", raw);
    std::printf("  %-28s %8.1f ms\n", "frontdesk, no verify", fd_plain);
    std::printf("  %-28s %8.1f ms   x%.3f of frontdesk\n", "keycardd, no verify", svc_plain,
                svc_plain / fd_plain);
    std::printf("  %-28s %8.1f ms\n", "frontdesk, verified", fd_verified);
    std::printf("  %-28s %8.1f ms   x%.3f of frontdesk\n", "keycardd, verified", svc_verified,
                svc_verified / fd_verified);
    return 0;
}
