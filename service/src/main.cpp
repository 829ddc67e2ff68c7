// keycardd: the encoder service. Front-desk software encodes and reads hotel
// key cards over HTTP on this machine; every operation is journalled.
//
//   keycardd --config FILE              serve until SIGTERM or SIGINT (Windows:
//                                       Ctrl+C, Ctrl+Break, closing the console)
//   keycardd --config FILE --check-config
//   keycardd [--config FILE] --service  Windows: run as the service "keycardd"
//                                       under the Service Control Manager
//   keycardd --config FILE operator|journal ...   the host's commands (operators/admin.h)
//
// On Windows --config defaults to %ProgramData%\KeycardKit\keycardd.toml, and
// the service's log lines also go to keycardd.log in that folder.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "api_routes.h"
#include "config.h"
#include "extensions.h"
#include "frontdesk.h"
#include "journal.h"
#include "openapi.h"
#include "operators/admin.h"
#include "operators/module.h"
#include "platform/host.h"
#include "platform/system.h"
#include "pms/module.h"
#include "service.h"
#include "site/module.h"
#include "site/settings.h"
#include "token.h"
#include "web.h"

namespace {

void usage(std::FILE* to) {
    std::fputs("usage: keycardd --config FILE [--check-config | --service]\n"
               "       keycardd --config FILE operator|journal ...\n"
               "  --config FILE    the service's TOML configuration\n"
               "  --check-config   check the configuration and exit (0: it is good)\n"
               "  --service        Windows: run under the Service Control Manager as keycardd\n"
               "  --version        print the version and exit\n"
               "  operator add NAME --role clerk|manager|auditor [--password-stdin]\n"
               "  operator list | remove NAME | token NAME | password NAME --password-stdin\n"
               "  journal verify [--export FILE [--format jsonl|csv]]\n"
               "  journal export --format jsonl|csv [--from TIME] [--to TIME] [--output FILE]\n",
               to);
}

// The service's modules, in the order their routes are added.
std::vector<keycardd::Extension> service_modules() {
    return {
        keycardd::api_extension(),  // the HTTP API under /v1
        keycardd::web_extension(),  // the front-desk page and its origin guard
        keycardd::pms_extension(),  // the PMS link ([pms])
        keycardd::site_extension(), // a site's desks ([[desk]]) or a desk's site ([site])
        // The OpenAPI document of the HTTP API, at /openapi.json.
        keycardd::openapi_extension(),
        keycardd::access_extension(), // operators' settings, the journal's upkeep
    };
}

// Reads the config; the reason on stderr and nothing on failure.
std::optional<keycardd::Config> read_config(const std::filesystem::path& path,
                                            const std::vector<keycardd::Extension>& modules) {
    try {
        return keycardd::load_config(path, keycardd::config_keys(modules));
    } catch (const keycardd::ConfigError& e) {
        std::fprintf(stderr, "keycardd: %s\n", e.what());
    }
    return std::nullopt;
}

// The service's life under the host: start, serve until the host asks for a
// stop, stop in order. 2: the config is missing or wrong; 1: the service
// could not start or failed.
int run(const std::filesystem::path& config_path, keycardd::platform::Control& control) {
    const auto modules = service_modules();
    const auto config = read_config(config_path, modules);
    if (!config) return 2;
    // The libraries read these at the call; a Windows service has no other
    // way to get them.
    for (const auto& [name, value] : keycardd::library_environment(*config))
        keycardd::platform::set_environment(name.c_str(), value);
    try {
        keycardd::Service service(*config, modules);
        service.start();
        const std::string scheme = config->tls() ? "https" : "http";
        if (service.listening())
            std::fprintf(stderr, "keycardd: listening on %s://%s:%d with %zu reader(s)\n",
                         scheme.c_str(), config->listen_host.c_str(), service.port(),
                         config->readers.size());
        if (const auto* desk = keycardd::site::desk_settings(*config))
            std::fprintf(stderr, "keycardd: desk %s of the site at %s with %zu reader(s)%s\n",
                         desk->desk.c_str(), desk->url.c_str(), config->readers.size(),
                         service.listening() ? "" : "; no listening socket");
        if (service.journal().recovered_unknown() > 0)
            std::fprintf(stderr,
                         "keycardd: %d journal row(s) left pending by an earlier run are now "
                         "marked unknown\n",
                         service.journal().recovered_unknown());
        const std::stop_callback on_stop(control.stop_token(), [&] {
            std::fprintf(stderr, "keycardd: %s: stopping\n", control.stop_reason().c_str());
            service.stop();
        });
        control.running();
        service.serve();
        // serve() also returns when the server fails.
        if (!service.stopping())
            std::fputs("keycardd: the HTTP server stopped on its own\n", stderr);
        service.stop();
        std::fputs("keycardd: stopped\n", stderr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "keycardd: %s\n", e.what());
        return 1;
    }
    return 0;
}

// Readers whose device is missing now: a warning each, for --check-config. A
// reader plugged in later still works, so the config stays good.
void warn_missing_ports(const keycardd::Config& config) {
    for (const auto& reader : config.readers) {
        if (reader.kind != frontdesk::ReaderKind::rf) continue;
        std::string device;
        if (keycardd::platform::serial_port_exists(reader.port, device)) continue;
        std::fprintf(stderr, "keycardd: warning: reader %s: %s, which does not exist now\n",
                     reader.name.c_str(), device.c_str());
    }
}

} // namespace

int main(int argc, char** argv) {
    std::filesystem::path config_path;
    bool check_only = false;
    bool as_service = false;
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
        } else if (arg == "--service") {
            as_service = true;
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

    // Where the platform keeps the service's own files (Windows), the log
    // file first, so that even a config that cannot be read leaves its
    // reason there.
    std::unique_ptr<keycardd::platform::StderrLog> log;
    try {
        if (config_path.empty()) config_path = keycardd::platform::default_config_file();
        if (!keycardd::platform::default_config_file().empty() && !check_only && command.empty()) {
            std::string error;
            log = keycardd::platform::StderrLog::open(
                keycardd::platform::default_state_folder() / "keycardd.log", error);
            if (!log && !error.empty()) std::fprintf(stderr, "keycardd: %s\n", error.c_str());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "keycardd: %s\n", e.what());
        return 1;
    }
    if (config_path.empty()) {
        std::fputs("keycardd: --config FILE is required\n", stderr);
        usage(stderr);
        return 2;
    }

    if (!command.empty()) {
        const auto config = read_config(config_path, service_modules());
        if (!config) return 2;
        return keycardd::run_admin_command(command, config->journal, std::cin, std::cout,
                                           std::cerr);
    }
    if (check_only) {
        const auto config = read_config(config_path, service_modules());
        if (!config) return 2;
        warn_missing_ports(*config);
        const auto* desk = keycardd::site::desk_settings(*config);
        if (desk != nullptr && !config->listen_given)
            std::printf("keycardd: %s is good: %zu reader(s), desk %s of the site at %s, no "
                        "listening socket\n",
                        config_path.string().c_str(), config->readers.size(), desk->desk.c_str(),
                        desk->url.c_str());
        else
            std::printf("keycardd: %s is good: %zu reader(s), listening on %s:%d\n",
                        config_path.string().c_str(), config->readers.size(),
                        config->listen_host.c_str(), config->listen_port);
        return 0;
    }

    const auto body = [&](keycardd::platform::Control& control) {
        return run(config_path, control);
    };
    if (!as_service) return keycardd::platform::run_in_console(body);
    std::string error;
    const int result = keycardd::platform::run_as_service("keycardd", body, error);
    if (result < 0) {
        std::fprintf(stderr, "keycardd: --service: %s\n", error.c_str());
        return 1;
    }
    return result;
}
