// POSIX sockets behind net.h.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "pmslink/net.h"

namespace pmslink {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, clamped to 0 once it has passed, so a late poll returns at
// once.
int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

void set_nonblocking(int fd) {
    // Adds O_NONBLOCK to the existing flags rather than replacing them.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
}

} // namespace

TcpConnection::TcpConnection(TcpConnection&& other) noexcept : fd_(other.fd_) {
    // The source gives up its descriptor, so only one object ever closes it.
    other.fd_ = -1;
}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
    if (this != &other) {
        // The object's own descriptor is closed before it takes the other's; the self check keeps
        // a self-move from closing the socket it is about to keep.
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

TcpConnection::~TcpConnection() {
    close();
}

void TcpConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

TcpConnection TcpConnection::connect(const std::string& host, int port, int timeout_ms,
                                     std::string* error) {
    // One deadline covers every address tried, so a slow first address leaves less time for the
    // rest.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        if (error) *error = "cannot resolve " + host + ": " + gai_strerror(rc);
        return {};
    }
    std::string last = "no address";
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last = std::strerror(errno);
            continue;
        }
        // Owning the fd here closes it automatically when this address fails and the loop moves
        // on.
        TcpConnection conn(fd);
        set_nonblocking(fd);
        int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        // A nonblocking connect reports EINPROGRESS; writability then signals completion, and
        // SO_ERROR tells success from refusal.
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            rc = ::poll(&p, 1, remaining_ms(deadline));
            int so_error = 0;
            socklen_t len = sizeof so_error;
            if (rc == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 &&
                so_error == 0) {
                rc = 0;
            } else {
                // A poll result of 0 means the deadline passed; otherwise the socket error, or
                // poll's own errno, becomes the message.
                last = rc == 0 ? "timed out" : std::strerror(so_error ? so_error : errno);
                rc = -1;
            }
        } else if (rc != 0) {
            last = std::strerror(errno);
        }
        if (rc == 0) {
            const int one = 1;
            // The returned socket stays nonblocking, and send_all and read_some use poll to wait
            // on it.
            setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            freeaddrinfo(found);
            return conn;
        }
    }
    freeaddrinfo(found);
    if (error) *error = "cannot connect to " + host + ":" + service + ": " + last;
    return {};
}

bool TcpConnection::send_all(std::string_view data, int timeout_ms) {
    if (fd_ < 0) return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE failure instead of a SIGPIPE.
        const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd_, POLLOUT, 0};
            const int left = remaining_ms(deadline);
            // Waits for send-buffer room with whatever time remains. On timeout or poll failure,
            // part of data may already have been sent.
            if (left == 0 || ::poll(&p, 1, left) <= 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

ReadStatus TcpConnection::read_some(std::string& out, int timeout_ms) {
    if (fd_ < 0) return ReadStatus::error;
    pollfd p{fd_, POLLIN, 0};
    // Appends at most 4096 bytes to out without clearing it; a negative timeout waits
    // indefinitely, as poll does.
    const int rc = ::poll(&p, 1, timeout_ms);
    if (rc == 0) return ReadStatus::timeout;
    // An interrupted poll counts as a timeout, so the caller simply retries.
    if (rc < 0) return errno == EINTR ? ReadStatus::timeout : ReadStatus::error;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        return ReadStatus::data;
    }
    // Zero bytes after readiness means the peer closed its side.
    if (n == 0) return ReadStatus::closed;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return ReadStatus::timeout;
    return ReadStatus::error;
}

TcpListener::TcpListener(TcpListener&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

TcpListener::~TcpListener() {
    if (fd_ >= 0) ::close(fd_);
}

TcpListener TcpListener::listen(const std::string& host, int port, std::string* error) {
    TcpListener l;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // Only a numeric IPv4 address is accepted, and no name lookup is done.
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        if (error) *error = "not an IPv4 address: " + host;
        return l;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) *error = std::strerror(errno);
        return l;
    }
    l.fd_ = fd;
    const int one = 1;
    // Allows rebinding the port while earlier connections linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        // The message reads errno before close can change it. fd_ is then reset so the destructor
        // does not close the descriptor a second time.
        if (error)
            *error = "cannot listen on " + host + ":" + std::to_string(port) + ": " +
                     std::strerror(errno);
        ::close(fd);
        l.fd_ = -1;
    }
    return l;
}

int TcpListener::port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // Returns 0 when not listening; after listening on port 0 it reports the port the system
    // chose.
    if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

TcpConnection TcpListener::accept(int timeout_ms) {
    if (fd_ < 0) return {};
    pollfd p{fd_, POLLIN, 0};
    // A timeout and a poll error both give an empty connection.
    if (::poll(&p, 1, timeout_ms) != 1) return {};
    // accept4 sets close-on-exec atomically, and the accepted socket is then made nonblocking like
    // those from connect.
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return {};
    set_nonblocking(fd);
    return TcpConnection(fd);
}

} // namespace pmslink
