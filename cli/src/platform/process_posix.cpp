/*
 * Provides the POSIX versions of the platform hooks: setting this process's environment, finding a
 * helper next to the executable through /proc/self/exe, and spawning it with posix_spawnp while
 * waiting for its exit status.
 */
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/process.h"

extern char** environ;

namespace keycard_cli::platform {

void set_environment(const char* name, const std::string& value) {
    setenv(name, value.c_str(), 1);
}

std::string program_beside_self(const std::string& name) {
    std::error_code ec;
    // If /proc/self/exe cannot be read, or the helper is not beside it, the bare name is returned
    // for posix_spawnp's PATH search.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const auto beside = self.parent_path() / name;
        if (std::filesystem::exists(beside, ec)) return beside.string();
    }
    return name;
}

int run_program(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings held by words, so words must outlive the spawn call.
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout is sent to this process's stderr, so its output never mixes into
    // keycard's JSON on stdout.
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    pid_t pid = 0;
    const int spawned =
        posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    // waitpid is retried when a signal interrupts it; a child killed by a signal yields -1.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace keycard_cli::platform
