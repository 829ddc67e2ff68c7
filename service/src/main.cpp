// keycardd: the encoder service. Front-desk software encodes and reads hotel
// key cards over HTTP on this machine; every operation is journalled.
//
//   keycardd --config FILE              serve until SIGTERM or SIGINT
//   keycardd --config FILE --check-config
//   keycardd --config FILE operator|journal ...   the host's commands (operators/admin.h)
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "api_routes.h"
#include "config.h"
#include "extensions.h"
#include "frontdesk.h"
#include "journal.h"
#include "openapi.h"
#include "operators/admin.h"
#include "operators/module.h"
#include "pms/module.h"
#include "service.h"
#include "site/module.h"
#include "site/settings.h"
#include "token.h"
#include "web.h"

namespace {

void usage(std::FILE* to) {
    std::fputs("usage: keycardd --config FILE [--check-config]\n"
               "       keycardd --config FILE operator|journal ...\n"
               "  --config FILE    the service's TOML configuration\n"
               "  --check-config   check the configuration and exit (0: it is good)\n"
               "  --version        print the version and exit\n"
               "  operator add NAME --role clerk|manager|auditor [--password-stdin]\n"
               "  operator list | remove NAME | token NAME | password NAME --password-stdin\n"
               "  journal verify [--export FILE [--format jsonl|csv]]\n"
               "  journal export --format jsonl|csv [--from TIME] [--to TIME] [--output FILE]\n",
               to);
}

// The device an RF reader's port stands for, by the rule zarvel.h states:
// ZARVEL_COM<n> when set, else /dev/ttyS<n-1>. `mapped` tells which.
std::string port_device(const std::string& port, bool& mapped) {
    const std::string variable = "ZARVEL_" + port;
    const char* device = std::getenv(variable.c_str());
    mapped = device != nullptr;
    if (mapped) return device;
    return "/dev/ttyS" + std::to_string(port.back() - '1');
}

// Readers whose device is missing now: a warning each, for --check-config. A
// reader plugged in later still works, so the config stays good.
void warn_missing_ports(const keycardd::Config& config) {
    for (const auto& reader : config.readers) {
        if (reader.kind != frontdesk::ReaderKind::rf) continue;
        bool mapped = false;
        const std::string device = port_device(reader.port, mapped);
        std::error_code ec;
        if (std::filesystem::exists(device, ec)) continue;
        const std::string how = mapped ? "ZARVEL_" + reader.port + " names " + device
                                       : reader.port + " is " + device + " (ZARVEL_" + reader.port +
                                             " can name another)";
        std::fprintf(stderr, "keycardd: warning: reader %s: %s, which does not exist now\n",
                     reader.name.c_str(), how.c_str());
    }
}

} // namespace

int main(int argc, char** argv) {
    std::string config_path;
    bool check_only = false;
    std::vector<std::string> command; // a host command and its words
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (keycardd::is_admin_command({arg})) {
            command.assign(argv + i, argv + argc);
            break;
        }
        if (arg == "--config" && i + 1 < argc) {
            config_path = argv[++i];
        } else if (arg.rfind("--config=", 0) == 0) {
            config_path = arg.substr(9);
        } else if (arg == "--check-config") {
            check_only = true;
        } else if (arg == "--version") {
            std::printf("keycardd %s\n", frontdesk::version());
            return 0;
        } else if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "keycardd: unknown argument '%s'\n", arg.c_str());
            usage(stderr);
            return 2;
        }
    }
    if (config_path.empty()) {
        std::fputs("keycardd: --config FILE is required\n", stderr);
        usage(stderr);
        return 2;
    }

    // The service's modules, in the order their routes are added.
    const std::vector<keycardd::Extension> modules = {
        keycardd::api_extension(),  // the HTTP API under /v1
        keycardd::web_extension(),  // the front-desk page and its origin guard
        keycardd::pms_extension(),  // the PMS link ([pms])
        keycardd::site_extension(), // a site's desks ([[desk]]) or a desk's site ([site])
        // The OpenAPI document of the HTTP API, at /openapi.json.
        keycardd::openapi_extension(),
        keycardd::access_extension(), // operators' settings, the journal's upkeep
    };
    keycardd::Config config;
    try {
        config = keycardd::load_config(config_path, keycardd::config_keys(modules));
    } catch (const keycardd::ConfigError& e) {
        std::fprintf(stderr, "keycardd: %s\n", e.what());
        return 2;
    }
    if (!command.empty())
        return keycardd::run_admin_command(command, config.journal, std::cin, std::cout, std::cerr);
    if (check_only) {
        warn_missing_ports(config);
        const auto* desk = keycardd::site::desk_settings(config);
        if (desk != nullptr && !config.listen_given)
            std::printf("keycardd: %s is good: %zu reader(s), desk %s of the site at %s, no "
                        "listening socket\n",
                        config_path.c_str(), config.readers.size(), desk->desk.c_str(),
                        desk->url.c_str());
        else
            std::printf("keycardd: %s is good: %zu reader(s), listening on %s:%d\n",
                        config_path.c_str(), config.readers.size(), config.listen_host.c_str(),
                        config.listen_port);
        return 0;
    }

    // Signals are taken by one thread, which stops the service in order.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    try {
        keycardd::Service service(config, modules);
        service.start();
        const std::string scheme = config.tls() ? "https" : "http";
        if (service.listening())
            std::fprintf(stderr, "keycardd: listening on %s://%s:%d with %zu reader(s)\n",
                         scheme.c_str(), config.listen_host.c_str(), service.port(),
                         config.readers.size());
        if (const auto* desk = keycardd::site::desk_settings(config))
            std::fprintf(stderr, "keycardd: desk %s of the site at %s with %zu reader(s)%s\n",
                         desk->desk.c_str(), desk->url.c_str(), config.readers.size(),
                         service.listening() ? "" : "; no listening socket");
        if (service.journal().recovered_unknown() > 0)
            std::fprintf(stderr,
                         "keycardd: %d journal row(s) left pending by an earlier run are now "
                         "marked unknown\n",
                         service.journal().recovered_unknown());
        std::thread waiter([&] {
            int sig = 0;
            sigwait(&signals, &sig);
            std::fprintf(stderr, "keycardd: %s: stopping\n", strsignal(sig));
            service.stop();
        });
        service.serve();
        // serve() also returns when the server fails; make sure the waiter ends.
        if (!service.stopping()) {
            std::fputs("keycardd: the HTTP server stopped on its own\n", stderr);
            pthread_kill(waiter.native_handle(), SIGTERM);
        }
        waiter.join();
        service.stop();
        std::fputs("keycardd: stopped\n", stderr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "keycardd: %s\n", e.what());
        return 1;
    }
    return 0;
}
