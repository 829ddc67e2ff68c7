// keycardd: the encoder service. Front-desk software encodes and reads hotel
// key cards over HTTP on this machine; every operation is journalled.
//
//   keycardd --config FILE              serve until SIGTERM or SIGINT
//   keycardd --config FILE --check-config
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "api_routes.h"
#include "config.h"
#include "extensions.h"
#include "frontdesk.h"
#include "journal.h"
#include "pms/module.h"
#include "service.h"
#include "token.h"
#include "web.h"

namespace {

void usage(std::FILE* to) {
    std::fputs("usage: keycardd --config FILE [--check-config]\n"
               "  --config FILE    the service's TOML configuration\n"
               "  --check-config   check the configuration and exit (0: it is good)\n"
               "  --version        print the version and exit\n",
               to);
}

} // namespace

int main(int argc, char** argv) {
    std::string config_path;
    bool check_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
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
        keycardd::api_extension(), // the HTTP API under /v1
        keycardd::web_extension(), // the front-desk page and its origin guard
        keycardd::pms_extension(), // the PMS link ([pms])
    };
    keycardd::Config config;
    try {
        config = keycardd::load_config(config_path, keycardd::config_keys(modules));
    } catch (const keycardd::ConfigError& e) {
        std::fprintf(stderr, "keycardd: %s\n", e.what());
        return 2;
    }
    if (check_only) {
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
        std::fprintf(stderr, "keycardd: listening on %s://%s:%d with %zu reader(s)\n",
                     scheme.c_str(), config.listen_host.c_str(), service.port(),
                     config.readers.size());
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
