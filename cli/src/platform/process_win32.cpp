#include <windows.h>

#include <cstdlib>
#include <filesystem>

#include "platform/process.h"

namespace keycard_cli::platform {

namespace {

// One argument quoted for a command line that the C runtime's argv parser
// splits back into the same words: quotes around it when it has a blank or a
// quote, a backslash before each quote, and backslashes doubled where they
// come before a quote.
std::string quoted(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, '\\');
    return out + "\"";
}

} // namespace

void set_environment(const char* name, const std::string& value) {
    _putenv_s(name, value.c_str());
}

std::string program_beside_self(const std::string& name) {
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (n > 0 && n < MAX_PATH) {
        std::error_code ec;
        const auto beside = std::filesystem::path(self).parent_path() / (name + ".exe");
        if (std::filesystem::exists(beside, ec)) return beside.string();
    }
    return name + ".exe";
}

int run_program(const std::string& program, const std::vector<std::string>& args) {
    std::string command_line = quoted(program);
    for (const auto& arg : args)
        command_line += " " + quoted(arg);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    // No application name: CreateProcess searches the PATH for a bare name.
    if (!CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process))
        return -1;
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    const BOOL got = GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    return got ? static_cast<int>(code) : -1;
}

} // namespace keycard_cli::platform
