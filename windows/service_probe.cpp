// A stand-in for keycardd.exe that runs on the service's host code
// (service/src/platform/host_win32.cpp) and does nothing else, for the MSI
// harness (scripts/test-msi.sh) where the build has no keycardd.exe.
//
//   service_probe.exe --service     under the Service Control Manager
//   service_probe.exe               in a console until Ctrl+C
//
// Its folder is %ProgramData%\KeycardKit, found as the service finds it
// (the known folder, not the environment). A start without keycardd.toml
// there fails with exit code 2 and says so in probe.log; otherwise the probe
// counts its starts in probe-runs.txt (the stand-in of the journal), logs
// "running", waits for the stop, takes half a second to stop (the stand-in
// of a card operation that finishes) and logs "stopped" with the reason.
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/host.h"

namespace {

std::filesystem::path data_folder() {
    PWSTR path = nullptr;
    if (SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path) != S_OK) {
        CoTaskMemFree(path);
        return {};
    }
    std::filesystem::path folder = std::filesystem::path(path) / L"KeycardKit";
    CoTaskMemFree(path);
    return folder;
}

void log(const std::filesystem::path& folder, const std::string& line) {
    std::ofstream(folder / L"probe.log", std::ios::app) << line << '\n';
    std::fprintf(stderr, "service_probe: %s\n", line.c_str());
}

int probe(keycardd::platform::Control& control, const char* mode) {
    const std::filesystem::path folder = data_folder();
    if (folder.empty()) return 3;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (!std::filesystem::exists(folder / L"keycardd.toml")) {
        log(folder, std::string(mode) + ": no config " + (folder / "keycardd.toml").string());
        return 2;
    }
    int runs = 0;
    std::ifstream(folder / L"probe-runs.txt") >> runs;
    std::ofstream(folder / L"probe-runs.txt") << ++runs << '\n';
    control.running();
    log(folder, std::string(mode) + ": running (start " + std::to_string(runs) + ")");

    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock lock(mutex);
    stopped.wait(lock, control.stop_token(), [] { return false; });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    log(folder, std::string(mode) + ": stopped (" + control.stop_reason() + ")");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--service") {
        std::string error;
        const int result = keycardd::platform::run_as_service(
            "keycardd",
            [](keycardd::platform::Control& control) { return probe(control, "service"); }, error);
        if (result < 0) std::fprintf(stderr, "service_probe: %s\n", error.c_str());
        return result < 0 ? 1 : result;
    }
    return keycardd::platform::run_in_console(
        [](keycardd::platform::Control& control) { return probe(control, "console"); });
}
