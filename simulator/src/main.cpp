// rfreader-sim: plays the RF card reader on a new pseudo-terminal.
// Prints the pseudo-terminal's path on the first line of standard output,
// then serves until interrupted (SIGINT, SIGTERM) or standard input closes
// when --until-stdin-closes is given.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "rfsim.h"

namespace {
volatile sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}
} // namespace

int main(int argc, char** argv) {
    CLI::App app{"RF card reader simulator on a pseudo-terminal"};
    std::string state = "050102";
    std::string link;
    std::vector<std::string> faults;
    app.add_option("--state", state, "three readersta bytes as 6 hex digits")
        ->capture_default_str();
    app.add_option("--link", link, "also make a symbolic link to the pseudo-terminal here");
    app.add_option("--fault", faults,
                   "misbehave: silent, noise, restart, bad-checksum, stray-char, stray-pair, "
                   "lower-case, lower-case-checksum, extra-data, no-cr, babble, babble-frames");
    CLI11_PARSE(app, argc, argv);

    if (state.size() != 6 ||
        state.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos) {
        std::cerr << "rfreader-sim: --state needs 6 hex digits\n";
        return 2;
    }
    rfsim::Faults f;
    for (const auto& name : faults) {
        if (name == "silent")
            f.silent = true;
        else if (name == "noise")
            f.noise_before = "noise\r";
        else if (name == "restart")
            f.restart = true;
        else if (name == "bad-checksum")
            f.bad_checksum = true;
        else if (name == "stray-char")
            f.stray_char = true;
        else if (name == "stray-pair")
            f.stray_pair = true;
        else if (name == "lower-case")
            f.lower_case_data = true;
        else if (name == "lower-case-checksum")
            f.lower_case_checksum = true;
        else if (name == "extra-data")
            f.extra_data = 1;
        else if (name == "no-cr")
            f.no_cr = true;
        else if (name == "babble")
            f.babble = true;
        else if (name == "babble-frames")
            f.babble_frames = true;
        else {
            std::cerr << "rfreader-sim: unknown fault '" << name << "'\n";
            return 2;
        }
    }

    auto reader = std::make_shared<rfsim::Reader>();
    const unsigned long bytes = std::stoul(state, nullptr, 16);
    reader->set_state_bytes(static_cast<std::uint8_t>(bytes >> 16),
                            static_cast<std::uint8_t>(bytes >> 8),
                            static_cast<std::uint8_t>(bytes));
    try {
        rfsim::PtyServer server(reader);
        server.set_faults(f);
        if (!link.empty()) {
            std::error_code ec;
            std::filesystem::remove(link, ec);
            std::filesystem::create_symlink(server.slave_path(), link, ec);
            if (ec) {
                std::cerr << "rfreader-sim: cannot link " << link << ": " << ec.message() << "\n";
                return 1;
            }
        }
        std::printf("%s\n", server.slave_path().c_str());
        std::fflush(stdout);
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        while (!g_stop)
            pause();
        if (!link.empty()) {
            std::error_code ec;
            std::filesystem::remove(link, ec);
        }
    } catch (const std::exception& e) {
        std::cerr << "rfreader-sim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
