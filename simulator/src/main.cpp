// rfreader-sim: plays the RF card reader on a new pseudo-terminal.
// Prints the pseudo-terminal's path on the first line of standard output,
// then serves until interrupted (SIGINT, SIGTERM).
//
//   rfreader-sim [--tag FILE] [--control SOCKET]   serve, with that tag in the field
//   rfreader-sim --baud 9600 ...                    pace the line as a real one would
//   rfreader-sim --new-tag TYPE [--serial HEX] [--password HEX] --tag FILE [--force]
//                                                   write a fresh tag file and exit
//   rfreader-sim --control SOCKET --send "load FILE" | remove | show
//                                                   talk to a running simulator
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "rfsim.h"

namespace {
// Set only by the signal handler and read by the wait loop in main. volatile sig_atomic_t is the
// type a handler may write.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}
// Writes a fresh tag file; returns the exit status.
int new_tag(const std::string& type, const std::string& serial, const std::string& password,
            const std::string& file, bool force) {
    // Status 2 marks misuse of options and 1 a failure to do the work, as in main.
    if (file.empty()) {
        std::cerr << "rfreader-sim: --new-tag needs --tag FILE\n";
        return 2;
    }
    // Without --force, an existing file is never replaced.
    if (!force && std::filesystem::exists(file)) {
        std::cerr << "rfreader-sim: " << file << " exists; --force replaces it\n";
        return 1;
    }
    // The options become JSON and go through parse_tag, the same parser as tag files. Type, serial
    // and password are checked there, and bad ones end as a TagFileError.
    nlohmann::json j{{"type", type}};
    if (!serial.empty()) j["serial"] = serial;
    if (!password.empty()) {
        j["password"] = password;
        // A T5557 password matters only in password mode.
        if (type == "t5557") j["password_mode"] = true;
    }
    try {
        const rfsim::Tag tag = rfsim::parse_tag(j.dump());
        rfsim::save_tag_file(file, tag);
        std::cout << rfsim::describe(tag) << " written to " << file << "\n";
    } catch (const rfsim::TagFileError& e) {
        std::cerr << "rfreader-sim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

// Sends one control line to a running simulator; returns the exit status.
int send(const std::string& socket, std::string line) {
    // A relative tag file is meant relative to here, not to the simulator.
    if (line.starts_with("load ")) {
        // The path is made absolute against this process's working directory before it is sent.
        const std::string file = line.substr(5);
        if (!file.empty() && file.front() != '/')
            line = "load " + std::filesystem::absolute(file).string();
    }
    try {
        const std::string answer = rfsim::send_control_command(socket, line);
        std::cout << answer << "\n";
        // The simulator's answer is printed as is; the exit status is 0 only when it begins with
        // "ok".
        return answer.starts_with("ok") ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "rfreader-sim: " << e.what() << "\n";
        return 1;
    }
}

// Writes `path` into `file` through a temporary file renamed over it, so a
// reader of `file` sees the whole name or no file at all.
bool write_port_file(const std::string& file, const std::string& path) {
    // A rename over an existing file replaces it in one step on POSIX, since the temporary file
    // sits beside it on the same filesystem.
    const std::string temporary = file + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << path << "\n";
        // The stream closes at the end of this block, before the rename.
        if (!out.flush()) return false;
    }
    std::error_code ec;
    std::filesystem::rename(temporary, file, ec);
    return !ec;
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
    std::string port_file;
    app.add_option("--port-file", port_file,
                   "write the pseudo-terminal's path to this file once the reader answers (the "
                   "file appears whole); removed at exit");
    app.add_option("--fault", faults,
                   "misbehave: silent, noise, restart, bad-checksum, stray-char, stray-pair, "
                   "lower-case, lower-case-checksum, extra-data, no-cr, babble, babble-frames");
    long baud = 0;
    app.add_option("--baud", baud,
                   "pace the line at this baud rate (10 bits a byte), as a real serial line; "
                   "0 sends at once")
        ->check(CLI::Range(0L, rfsim::LinePacing::kMaxBaud))
        ->capture_default_str();
    std::string tag_file, control, send_line, new_type, serial, password;
    bool force = false;
    app.add_option("--tag", tag_file,
                   "tag file: the tag in the field at start, saved back on every change");
    app.add_option("--control", control,
                   "Unix socket taking the lines 'load FILE', 'remove', 'show'");
    app.add_option("--send", send_line, "send this line to the --control socket and exit");
    app.add_option("--new-tag", new_type,
                   "write a fresh tag file (--tag) of this type and exit: em4100, em4150, "
                   "t5557, ds1991, ds1992");
    app.add_option("--serial", serial, "with --new-tag: the serial, in hex");
    app.add_option("--password", password,
                   "with --new-tag: the password, in hex (em4150, t5557; sets password mode)");
    app.add_flag("--force", force, "with --new-tag: replace an existing file");
    // On a parse error or --help, CLI11_PARSE returns from main with CLI11's exit code.
    CLI11_PARSE(app, argc, argv);

    // Modes are tried in order: --send, then --new-tag, then serving. Options that belong only to
    // --new-tag are refused when serving.
    if (!send_line.empty()) {
        if (control.empty()) {
            std::cerr << "rfreader-sim: --send needs --control SOCKET\n";
            return 2;
        }
        return send(control, send_line);
    }
    if (!new_type.empty()) return new_tag(new_type, serial, password, tag_file, force);
    if (!serial.empty() || !password.empty() || force) {
        std::cerr << "rfreader-sim: --serial, --password and --force go with --new-tag\n";
        return 2;
    }

    // Checked here because std::stoul below would accept fewer digits or stop at the first bad
    // one.
    if (state.size() != 6 ||
        state.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos) {
        std::cerr << "rfreader-sim: --state needs 6 hex digits\n";
        return 2;
    }
    rfsim::Faults f;
    // Each name sets one fault. Names may repeat and combine, and an unknown one ends with status
    // 2.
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
    // The six digits split into three bytes, high first: "0A0B0C" gives 0x0A, 0x0B and 0x0C.
    const unsigned long bytes = std::stoul(state, nullptr, 16);
    reader->set_state_bytes(static_cast<std::uint8_t>(bytes >> 16),
                            static_cast<std::uint8_t>(bytes >> 8),
                            static_cast<std::uint8_t>(bytes));
    // Replaces the field's default log, which prefixes lines with "rfsim: "; std::endl flushes
    // each line.
    reader->field().set_log(
        [](const std::string& line) { std::cerr << "rfreader-sim: " << line << std::endl; });
    // The tag is loaded before the server starts, so the first request already finds it; a bad
    // file ends with status 1.
    if (!tag_file.empty()) {
        try {
            reader->field().load(tag_file);
        } catch (const rfsim::TagFileError& e) {
            std::cerr << "rfreader-sim: " << e.what() << "\n";
            return 1;
        }
    }
    try {
        rfsim::PtyServer server(reader);
        server.set_faults(f);
        server.set_pacing(baud);
        std::optional<rfsim::ControlServer> control_server;
        // The control socket is given the reader's own field, so its load and remove act on the
        // tag the pseudo-terminal serves.
        if (!control.empty()) control_server.emplace(control, reader->field());
        if (!link.empty()) {
            std::error_code ec;
            // Any old entry at that place is removed first. Its error is ignored because a missing
            // entry is fine, and a real problem shows up in create_symlink.
            std::filesystem::remove(link, ec);
            std::filesystem::create_symlink(server.slave_path(), link, ec);
            if (ec) {
                std::cerr << "rfreader-sim: cannot link " << link << ": " << ec.message() << "\n";
                return 1;
            }
        }
        if (!port_file.empty() && !write_port_file(port_file, server.slave_path())) {
            std::cerr << "rfreader-sim: cannot write " << port_file << "\n";
            return 1;
        }
        // The path is printed only after the link and port file exist. It is flushed at once, so a
        // parent reading the first line through a pipe gets it without waiting.
        std::printf("%s\n", server.slave_path().c_str());
        std::fflush(stdout);
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        // pause() returns after each caught signal, and the loop checks g_stop again, so any other
        // signal leaves it waiting.
        while (!g_stop)
            pause();
        // Both removals ignore errors; the server and control socket close as the try block ends.
        std::error_code ec;
        if (!link.empty()) std::filesystem::remove(link, ec);
        if (!port_file.empty()) std::filesystem::remove(port_file, ec);
    } catch (const std::exception& e) {
        // Any std::exception from setting up or serving ends the program here with status 1.
        std::cerr << "rfreader-sim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
