// Winsock behind net.h.
//
// The objects keep a SOCKET in their int: Windows gives handles, sockets
// included, values that fit in 32 bits so that 32- and 64-bit processes can
// share them; INVALID_SOCKET becomes -1.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <string>

#include "pmslink/net.h"

namespace pmslink {

namespace {

using Clock = std::chrono::steady_clock;

// The deadline loops below use this; it returns 0 once the deadline is past.
int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Winsock is started once per process, before the first socket, and left
// running until the process ends.
bool winsock_ready() {
    // A function-local static runs WSAStartup once, even with concurrent callers. A failed start
    // is remembered and never retried.
    static const bool ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

SOCKET to_socket(int fd) {
    // Negative values map to INVALID_SOCKET, mirroring from_socket, so an fd_ of -1 means no
    // socket in both directions.
    return fd < 0 ? INVALID_SOCKET : static_cast<SOCKET>(static_cast<unsigned>(fd));
}

int from_socket(SOCKET s) {
    // Narrowing to int relies on the 32-bit handle values described at the top of the file.
    return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

std::string last_error_text(int code) {
    char text[256] = {};
    const DWORD n =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    // n is 0 when no system message exists for the code, which leaves message empty and falls back
    // to "error N".
    std::string message(text, n);
    // Trailing line breaks, spaces and a final period are stripped so the text reads well after
    // "...: " in composed errors.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.'))
        message.pop_back();
    return message.empty() ? "error " + std::to_string(code) : message;
}

void set_nonblocking(SOCKET s) {
    u_long on = 1;
    // A nonzero value with FIONBIO switches the socket to nonblocking mode.
    ioctlsocket(s, FIONBIO, &on);
}

// WSAPoll on one socket; the result of WSAPoll.
int poll_one(SOCKET s, short events, int timeout_ms) {
    WSAPOLLFD p{};
    p.fd = s;
    p.events = events;
    // Returns the count of ready sockets, 0 on timeout or SOCKET_ERROR. revents is not inspected,
    // so an error or hangup also returns 1.
    return WSAPoll(&p, 1, timeout_ms);
}

} // namespace

TcpConnection::TcpConnection(TcpConnection&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
    if (this != &other) {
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
    if (fd_ >= 0) closesocket(to_socket(fd_));
    fd_ = -1;
}

TcpConnection TcpConnection::connect(const std::string& host, int port, int timeout_ms,
                                     std::string* error) {
    if (!winsock_ready()) {
        if (error) *error = "Winsock did not start";
        return {};
    }
    // One deadline covers every address tried, as in the POSIX loop.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        // Winsock's getaddrinfo returns a Winsock error code, which FormatMessageA can render.
        if (error) *error = "cannot resolve " + host + ": " + last_error_text(rc);
        return {};
    }
    std::string last = "no address";
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        // Not inherited by programs this process starts.
        const SOCKET s = WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
        if (s == INVALID_SOCKET) {
            last = last_error_text(WSAGetLastError());
            continue;
        }
        // Ownership is taken at once, so a failed attempt closes the socket when the loop moves
        // on.
        TcpConnection conn(from_socket(s));
        set_nonblocking(s);
        int rc = ::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen));
        // Winsock reports a pending nonblocking connect as WSAEWOULDBLOCK where POSIX uses
        // EINPROGRESS.
        if (rc != 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
            // A refused connection shows as POLLERR/POLLHUP with SO_ERROR set.
            rc = poll_one(s, POLLWRNORM, remaining_ms(deadline));
            int so_error = 0;
            int len = sizeof so_error;
            if (rc == 1 &&
                getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) ==
                    0 &&
                so_error == 0) {
                rc = 0;
            } else {
                // A WSAPoll result of 0 means the deadline ran out; otherwise SO_ERROR, or the
                // WSAPoll failure, supplies the text.
                last = rc == 0 ? "timed out"
                               : last_error_text(so_error ? so_error : WSAGetLastError());
                rc = -1;
            }
        } else if (rc != 0) {
            last = last_error_text(WSAGetLastError());
        }
        if (rc == 0) {
            const BOOL one = TRUE;
            // Keepalive and disabling Nagle's algorithm are applied only to the socket that
            // connected, which stays nonblocking.
            setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&one),
                       sizeof one);
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                       sizeof one);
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
    const SOCKET s = to_socket(fd_);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::size_t sent = 0;
    while (sent < data.size()) {
        // Each send is capped at 64 KiB because Winsock takes the length as an int; a partial send
        // just advances sent.
        const std::size_t chunk = data.size() - sent < 65536 ? data.size() - sent : 65536;
        // No MSG_NOSIGNAL is needed, because Winsock raises no SIGPIPE.
        const int n = ::send(s, data.data() + sent, static_cast<int>(chunk), 0);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
            const int left = remaining_ms(deadline);
            // On timeout or poll failure, part of data may already have gone out.
            if (left == 0 || poll_one(s, POLLWRNORM, left) <= 0) return false;
            continue;
        }
        // A zero return or any other error ends the send as a failure.
        return false;
    }
    return true;
}

ReadStatus TcpConnection::read_some(std::string& out, int timeout_ms) {
    if (fd_ < 0) return ReadStatus::error;
    const SOCKET s = to_socket(fd_);
    // Appends at most 4096 bytes without clearing out. A ready socket that then reads 0 bytes has
    // been closed by the peer.
    const int rc = poll_one(s, POLLRDNORM, timeout_ms);
    if (rc == 0) return ReadStatus::timeout;
    // Unlike the POSIX version there is no interrupted-call case, so any WSAPoll failure is an
    // error.
    if (rc < 0) return ReadStatus::error;
    char buf[4096];
    const int n = ::recv(s, buf, sizeof buf, 0);
    if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        return ReadStatus::data;
    }
    if (n == 0) return ReadStatus::closed;
    // A readiness report with no data yet is treated as a timeout, for the caller to retry.
    if (WSAGetLastError() == WSAEWOULDBLOCK) return ReadStatus::timeout;
    return ReadStatus::error;
}

TcpListener::TcpListener(TcpListener&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) closesocket(to_socket(fd_));
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

TcpListener::~TcpListener() {
    if (fd_ >= 0) closesocket(to_socket(fd_));
}

TcpListener TcpListener::listen(const std::string& host, int port, std::string* error) {
    TcpListener l;
    if (!winsock_ready()) {
        if (error) *error = "Winsock did not start";
        return l;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    // Only numeric IPv4 addresses are accepted; the name is never resolved.
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        if (error) *error = "not an IPv4 address: " + host;
        return l;
    }
    const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        if (error) *error = last_error_text(WSAGetLastError());
        return l;
    }
    l.fd_ = from_socket(s);
    // Windows' SO_REUSEADDR would let another process take the port; this
    // option makes a second listener on it fail instead.
    const BOOL one = TRUE;
    // Must be set before bind, because the exclusive claim on the port is made at bind time.
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 4) != 0) {
        // The message is built before closesocket, so WSAGetLastError still reports the bind or
        // listen failure. fd_ is then reset so the destructor skips the socket.
        if (error)
            *error = "cannot listen on " + host + ":" + std::to_string(port) + ": " +
                     last_error_text(WSAGetLastError());
        closesocket(s);
        l.fd_ = -1;
    }
    return l;
}

int TcpListener::port() const {
    sockaddr_in addr{};
    int len = sizeof addr;
    // Returns 0 when not listening or when the query fails; after binding port 0 it gives the port
    // the system chose.
    if (fd_ < 0 || getsockname(to_socket(fd_), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

TcpConnection TcpListener::accept(int timeout_ms) {
    if (fd_ < 0) return {};
    const SOCKET listener = to_socket(fd_);
    // A timeout and a WSAPoll failure both yield an empty connection.
    if (poll_one(listener, POLLRDNORM, timeout_ms) != 1) return {};
    const SOCKET s = ::accept(listener, nullptr, nullptr);
    if (s == INVALID_SOCKET) return {};
    // accept takes no inheritance flag, so the flag is cleared afterwards to match the
    // WSA_FLAG_NO_HANDLE_INHERIT sockets created elsewhere.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    set_nonblocking(s);
    return TcpConnection(from_socket(s));
}

} // namespace pmslink
