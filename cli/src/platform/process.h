// What keycard needs from the operating system besides the card libraries:
// its own environment and running a helper program. One file per platform
// (process_posix.cpp, process_win32.cpp).
#pragma once

#include <string>
#include <vector>

namespace keycard_cli::platform {

/// Sets the environment variable `name` to `value` for this process (and the
/// libraries it loaded, which read it later).
void set_environment(const char* name, const std::string& value);

/// The program `name` (without ".exe") in this program's own folder when it
/// is there, else `name` to be found on the PATH.
std::string program_beside_self(const std::string& name);

/// Runs `program` with `args` and waits for it; its output goes to this
/// program's stderr. Returns its exit status, or -1 when it could not be
/// started or did not exit normally.
int run_program(const std::string& program, const std::vector<std::string>& args);

} // namespace keycard_cli::platform
