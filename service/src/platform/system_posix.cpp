/*
 * POSIX side of the platform interface: fixed default paths, private file creation, random bytes,
 * environment, serial port lookup, a single-process lock and a log that stays off. FileLock owns a
 * Handle whose descriptor being non-negative is the whole "held" state; closing that descriptor,
 * in the Handle's destructor, ends the lock. StderrLog::open always returns null with an empty
 * error, so stderr is left untouched.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/system.h"

namespace keycardd::platform {

std::filesystem::path default_state_folder() {
    return "/var/lib/keycardd";
}

std::filesystem::path default_config_file() {
    return {};
}

bool create_private_file(const std::filesystem::path& path, std::string_view contents) {
    std::error_code ec;
    // Mode 0700 is applied only to a folder this call creates; a folder that already exists keeps
    // its mode.
    if (path.has_parent_path() && !std::filesystem::exists(path.parent_path(), ec)) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec)
            throw std::runtime_error("cannot create the folder of " + path.string() + ": " +
                                     ec.message());
        ::chmod(path.parent_path().c_str(), 0700);
    }
    // O_EXCL makes creation atomic, so an existing file is reported as false rather than
    // overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        throw std::runtime_error("cannot create " + path.string() + ": " + std::strerror(errno));
    }
    const bool ok =
        ::write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size()) &&
        ::fsync(fd) == 0;
    ::close(fd);
    // A short write or a failed fsync removes the file, so no half-written secret is left behind.
    if (!ok) {
        ::unlink(path.c_str());
        throw std::runtime_error("cannot write " + path.string());
    }
    return true;
}

void random_bytes(std::span<unsigned char> out) {
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted, so the loop keeps asking
    // until the span is full.
    while (got < out.size()) {
        const ssize_t n = getrandom(out.data() + got, out.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("no random bytes: ") + std::strerror(errno));
        }
        got += static_cast<std::size_t>(n);
    }
}

void set_environment(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
}

bool serial_port_exists(const std::string& port, std::string& device) {
    const std::string variable = "ZARVEL_" + port;
    const char* mapped = std::getenv(variable.c_str());
    // For "COM3", '3' - '1' is 2, giving /dev/ttyS2. Only the port's last character is used.
    const std::string path =
        mapped != nullptr ? std::string(mapped) : "/dev/ttyS" + std::to_string(port.back() - '1');
    device = mapped != nullptr ? variable + " names " + path
                               : port + " is " + path + " (" + variable + " can name another)";
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

struct FileLock::Handle {
    int fd = -1;
    ~Handle() {
        if (fd >= 0) ::close(fd); // also ends the lock
    }
};

FileLock::FileLock(const std::filesystem::path& path) : handle_(std::make_unique<Handle>()) {
    handle_->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (handle_->fd < 0) {
        error_ = "cannot open " + path.string() + ": " + std::strerror(errno);
        return;
    }
    // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting.
    if (::flock(handle_->fd, LOCK_EX | LOCK_NB) != 0) {
        error_ = errno == EWOULDBLOCK
                     ? "another process holds " + path.string()
                     : "cannot lock " + path.string() + ": " + std::strerror(errno);
        ::close(handle_->fd);
        handle_->fd = -1;
    }
}

FileLock::~FileLock() = default;

bool FileLock::held() const noexcept {
    return handle_->fd >= 0;
}

struct StderrLog::State {};

StderrLog::StderrLog(std::unique_ptr<State> state) : state_(std::move(state)) {}

StderrLog::~StderrLog() = default;

// A null result with an empty error means nothing to open, not a failure.
std::unique_ptr<StderrLog> StderrLog::open(const std::filesystem::path&, std::string& error) {
    error.clear();
    return nullptr;
}

} // namespace keycardd::platform
