// The control socket: swaps or removes the tag of a running simulator.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "rfsim.h"

namespace rfsim {

namespace {

// read_line stops reading once the line holds at least this many bytes; since it reads 512 bytes
// at a time, a line without a newline can end up to 511 bytes longer.
constexpr std::size_t kMaxLine = 4096;
// Applies to each wait for more bytes, not to the whole line, so a client that keeps sending
// slowly is served for longer.
constexpr int kClientTimeoutMs = 2000;

// Strips spaces, tabs, CR and LF at both ends; an all-blank input gives an empty view, e.g. "
// show\r\n" becomes "show".
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

// The path and its terminating NUL must fit in sun_path, so its length must stay below sizeof
// sun_path; an empty path is also rejected.
sockaddr_un address_of(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.empty() || text.size() >= sizeof address.sun_path)
        throw std::runtime_error("control socket path too long or empty: " + text);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// Reads up to a newline, end of stream, kMaxLine bytes or the time-out.
std::string read_line(int fd, int timeout_ms) {
    // Loops until a newline arrives, the peer closes, a read fails or poll times out; EINTR just
    // retries. Bytes after the first newline are dropped along with it.
    std::string line;
    while (line.size() < kMaxLine && line.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    if (const auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
    return line;
}

// MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; any failure silently
// abandons the rest of the data.
void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Owns one descriptor and closes it on scope exit; a negative fd (a failed socket or accept4) is
// never closed.
class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

} // namespace

// The verb ends at the first space or tab and the rest, trimmed, is the argument: "load
// tags/a.json " gives verb "load" and arg "tags/a.json". The verbs remove and show take no
// argument; any other shape gets the error reply.
std::string run_control_command(Field& field, std::string_view line) {
    line = trim(line);
    const auto space = line.find_first_of(" \t");
    const std::string_view verb = line.substr(0, space);
    const std::string_view arg =
        space == std::string_view::npos ? std::string_view{} : trim(line.substr(space));
    if (verb == "load" && !arg.empty()) {
        try {
            field.load(std::filesystem::path(arg));
        } catch (const TagFileError& e) {
            // Field::load leaves the old tag in place on a TagFileError; removing it here makes
            // the reply's "the field is empty" hold.
            field.remove();
            field.log(std::string(e.what()) + "; the field is empty");
            return std::string("error: ") + e.what() + "; the field is empty";
        }
        return "ok " + field.describe();
    }
    if (verb == "remove" && arg.empty()) {
        field.remove();
        field.log("tag removed; the field is empty");
        return "ok empty";
    }
    if (verb == "show" && arg.empty()) {
        const auto file = field.file();
        return "ok " + field.describe() + (file ? " file " + file->string() : "");
    }
    return "error: unknown command \"" + std::string(line) +
           "\"; expected load FILE, remove or show";
}

// An existing path must be a socket; if a connect to it succeeds another server is live, otherwise
// it is stale and unlinked before bind. The thread starts only after the listening socket and wake
// pipe exist.
ControlServer::ControlServer(const std::filesystem::path& path, Field& field)
    : path_(path), field_(field) {
    const sockaddr_un address = address_of(path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            throw std::runtime_error(path.string() + " exists and is not a socket");
        Socket probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (probe.get() >= 0 && ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address),
                                          sizeof address) == 0)
            throw std::runtime_error(path.string() + " is in use by another simulator");
        ::unlink(path.c_str()); // a socket nobody serves any more
    }
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0 ||
        ::bind(listen_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_, 4) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
        const std::string reason = std::strerror(errno);
        for (int fd : {listen_, wake_[0], wake_[1]})
            if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot listen at " + path.string() + ": " + reason);
    }
    thread_ = std::thread([this] { serve(); });
}

// The byte in the wake pipe makes serve's poll return so it sees stop_; the socket file is
// unlinked after the thread has ended.
ControlServer::~ControlServer() {
    stop_ = true;
    const char c = 'x';
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
    if (thread_.joinable()) thread_.join();
    for (int fd : {listen_, wake_[0], wake_[1]})
        ::close(fd);
    ::unlink(path_.c_str());
}

// Clients are served one at a time, one line each, so a slow client delays the next. The wake byte
// is never read, so once written every poll returns at once and the stop_ check ends the loop.
void ControlServer::serve() {
    while (!stop_) {
        pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        const int r = ::poll(fds, 2, -1);
        if (r < 0 && errno != EINTR) return;
        if (stop_) return;
        if (r <= 0 || !(fds[0].revents & POLLIN)) continue;
        Socket client(::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC));
        if (client.get() < 0) continue;
        const std::string line = read_line(client.get(), kClientTimeoutMs);
        write_all(client.get(), run_control_command(field_, line) + "\n");
    }
}

// Shutting down the write side gives the server end of stream right after the line; the answer may
// take up to ten client time-outs, and an empty answer counts as none.
std::string send_control_command(const std::filesystem::path& path, std::string_view line) {
    const sockaddr_un address = address_of(path);
    Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0 ||
        ::connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot reach the control socket " + path.string() + ": " +
                                 std::strerror(errno));
    write_all(s.get(), std::string(line) + "\n");
    ::shutdown(s.get(), SHUT_WR);
    const std::string answer = read_line(s.get(), 10 * kClientTimeoutMs);
    if (answer.empty()) throw std::runtime_error("no answer from " + path.string());
    return answer;
}

} // namespace rfsim
