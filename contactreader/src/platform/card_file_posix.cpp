// POSIX implementation of the card-file services.
#include "card_file.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace mwic::platform {

namespace {

// Closes a file descriptor when it goes out of scope.
class Fd {
  public:
    // Takes ownership of a descriptor; a failed open's -1 is kept as is, so valid() reports false
    // and nothing is closed later.
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now and reports whether the close succeeded.
    bool reset() {
        // Clearing fd_ before close means a later call or the destructor never closes the same
        // number twice. An empty Fd reports success. replace_file checks the result because close
        // can report a write that failed.
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

  private:
    int fd_;
};

// write may accept fewer bytes than asked, so the loop drops what was written and retries the
// rest. EINTR is retried; any other error ends it with false.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Examples: "card.json" gives ".", "/card.json" gives "/", "/tmp/a/card.json" gives "/tmp/a".
std::string parent_folder(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::mutex& library_mutex() {
    // A function-local static is constructed on first use, so the lock exists even when an export
    // runs during another file's static initialisation.
    static std::mutex mutex;
    return mutex;
}

} // namespace

ReadResult read_file(const std::string& path, std::string& contents) {
    // O_CLOEXEC keeps the descriptor out of programs started with exec.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return errno == ENOENT || errno == ENOTDIR ? ReadResult::missing : ReadResult::failed;
    struct stat info {};
    // fstat checks the file actually opened, so a folder or device at path is failed rather than
    // read.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return ReadResult::failed;
    contents.clear();
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ReadResult::failed;
        }
        if (n == 0) break;
        // The limit is checked before appending, so a file of exactly kMaxImageBytes reads ok and
        // one byte more fails; contents then holds a partial read.
        if (contents.size() + static_cast<std::size_t>(n) > kMaxImageBytes) {
            return ReadResult::failed;
        }
        contents.append(chunk, static_cast<std::size_t>(n));
    }
    return ReadResult::ok;
}

bool replace_file(const std::string& path, std::string_view contents) {
    // For "/tmp/c.json" and process 42 this is "/tmp/c.json.42.tmp". Being in the same folder
    // keeps the rename within one file system.
    const std::string temp = path + "." + std::to_string(::getpid()) + ".tmp";
    {
        // O_TRUNC overwrites a leftover from an earlier process with the same id. The mode 0644 is
        // reduced by the umask.
        Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd.valid()) return false;
        // fsync comes before the rename, so the new name never points at data that are not yet on
        // the disk.
        const bool written = write_all(fd.get(), contents) && ::fsync(fd.get()) == 0;
        // The close runs even after a failed write, and a failed close also discards the temporary
        // file.
        if (!fd.reset() || !written) {
            ::unlink(temp.c_str());
            return false;
        }
    }
    // rename swaps path to the new file in one step; readers see either the old image or the new
    // one.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    // The rename is durable only once the folder's entry reaches the disk.
    // The new image is in place by now whatever this flush does, so its
    // failure is not reported as an unchanged card.
    Fd folder(::open(parent_folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.valid()) ::fsync(folder.get());
    return true;
}

ReadResult stamp_file(const std::string& path, FileStamp& stamp) {
    struct stat info {};
    // stat follows symbolic links, so the stamp describes the file a link points to.
    if (::stat(path.c_str(), &info) != 0)
        return errno == ENOENT || errno == ENOTDIR ? ReadResult::missing : ReadResult::failed;
    if (!S_ISREG(info.st_mode)) return ReadResult::failed;
    stamp.device = static_cast<std::uint64_t>(info.st_dev);
    stamp.inode = static_cast<std::uint64_t>(info.st_ino);
    stamp.size = static_cast<std::uint64_t>(info.st_size);
    // For example, tv_sec 2 and tv_nsec 5 give 2000000005.
    stamp.mtime_ns =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return ReadResult::ok;
}

std::int64_t now_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool file_exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

std::string default_card_path() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An empty XDG_RUNTIME_DIR is treated like an unset one.
    if (runtime != nullptr && runtime[0] != '\0') {
        return std::string(runtime) + "/mwic_32.card.json";
    }
    // The uid keeps users of a shared /tmp apart; uid 1000 gives "/tmp/mwic_32-1000.card.json".
    return "/tmp/mwic_32-" + std::to_string(::getuid()) + ".card.json";
}

GlobalLock::GlobalLock() {
    // Held from construction to destruction. std::mutex is not recursive, so a second GlobalLock
    // must not be made on a thread that already holds one.
    library_mutex().lock();
}
GlobalLock::~GlobalLock() {
    library_mutex().unlock();
}

} // namespace mwic::platform
