// What keycardd needs from the operating system besides sockets: where its
// files live by default, a file only administrators read, random bytes, its
// own environment, one service per journal, and its log. One file per
// platform implements it (system_posix.cpp, system_win32.cpp).
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace keycardd::platform {

/// The folder of the service's token, journal and log when the config names
/// none: %ProgramData%\KeycardKit on Windows (the ProgramData known folder,
/// which a service reads correctly, unlike its environment), /var/lib/keycardd
/// on POSIX (the systemd unit's state folder). Throws std::runtime_error when
/// Windows cannot say where ProgramData is.
std::filesystem::path default_state_folder();

/// The config file read without --config: keycardd.toml in the state folder
/// on Windows; empty on POSIX, where --config is required.
std::filesystem::path default_config_file();

/// Creates `path` (and its missing folders) holding `contents`, readable only
/// by the service and administrators: mode 0600 in a new folder of mode 0700
/// (POSIX); Administrators and SYSTEM only, nothing inherited (Windows).
/// Returns false, touching nothing, when the file exists already. Throws
/// std::runtime_error naming the file when it cannot be created or written
/// (a partly written file is removed).
bool create_private_file(const std::filesystem::path& path, std::string_view contents);

/// Fills `out` from the system's random source (getrandom, BCryptGenRandom).
/// Throws std::runtime_error when the source fails.
void random_bytes(std::span<unsigned char> out);

/// Sets the environment variable `name` of this process, where the kit's
/// libraries read their settings at the call.
void set_environment(const char* name, const std::string& value);

/// Whether the device behind the RF reader port `port` ("COM1" to "COM9")
/// exists now. `device` says which it is: POSIX: ZARVEL_COM<n> when set,
/// else /dev/ttyS<n-1> (the rule zarvel.h states); Windows: the port itself.
bool serial_port_exists(const std::string& port, std::string& device);

/// An exclusive lock on a file, held while the object lives: flock (POSIX),
/// a handle that shares nothing (Windows). A second process that asks for the
/// same file gets held() == false at once.
class FileLock {
  public:
    /// Creates `path` when missing and tries to lock it; never throws.
    explicit FileLock(const std::filesystem::path& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    /// Whether this process holds the lock.
    bool held() const noexcept;
    /// Why the lock is not held (another process has it, or the system's
    /// message); empty when it is.
    const std::string& error() const noexcept { return error_; }

  private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
    std::string error_;
};

/// While it lives, everything written to stderr also goes to the end of a log
/// file: a service without a console keeps its lines, and a console still
/// shows them. Windows only; on POSIX the service manager keeps stderr
/// (journald) and open() opens nothing.
class StderrLog {
  public:
    /// Starts copying stderr to `path` (created when missing). Null with
    /// `error` set when the file cannot be opened; null and no error on POSIX.
    static std::unique_ptr<StderrLog> open(const std::filesystem::path& path, std::string& error);
    /// Writes out what is still on its way and gives stderr back.
    ~StderrLog();
    StderrLog(const StderrLog&) = delete;
    StderrLog& operator=(const StderrLog&) = delete;

    struct State;

  private:
    explicit StderrLog(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace keycardd::platform
