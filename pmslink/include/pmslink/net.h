// TCP on the loopback or the hotel network, as much as the PMS link and its
// simulator need: connect with a deadline, send all, read with a time-out,
// listen and accept. RAII: every socket closes with its object.
#pragma once

#include <string>
#include <string_view>

namespace pmslink {

// Result of one read.
enum class ReadStatus {
    data,    // bytes were appended
    timeout, // nothing arrived within the time-out
    closed,  // the peer closed the connection
    error,   // the connection failed
};

class TcpConnection {
  public:
    TcpConnection() = default;
    explicit TcpConnection(int fd) : fd_(fd) {}
    TcpConnection(TcpConnection&& other) noexcept;
    TcpConnection& operator=(TcpConnection&& other) noexcept;
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;
    ~TcpConnection();

    // Connects to `host` (a name or address) on `port` within `timeout_ms`.
    // On failure returns an unconnected object and stores the reason in *error.
    static TcpConnection connect(const std::string& host, int port, int timeout_ms,
                                 std::string* error);

    bool connected() const { return fd_ >= 0; }

    // Sends all of `data` within `timeout_ms`; false when the connection
    // failed or stayed blocked past the time-out.
    bool send_all(std::string_view data, int timeout_ms);

    // Waits up to `timeout_ms` for bytes and appends at most 4096 to `out`.
    ReadStatus read_some(std::string& out, int timeout_ms);

    // Closes the connection (also done by the destructor).
    void close();

  private:
    int fd_ = -1;
};

class TcpListener {
  public:
    TcpListener() = default;
    TcpListener(TcpListener&& other) noexcept;
    TcpListener& operator=(TcpListener&& other) noexcept;
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;
    ~TcpListener();

    // Listens on the IPv4 address `host` and `port` (0: any free port).
    // On failure returns an object that is not listening and stores the reason.
    static TcpListener listen(const std::string& host, int port, std::string* error);

    bool listening() const { return fd_ >= 0; }
    // The port listened on.
    int port() const;

    // Waits up to `timeout_ms` for a connection; an unconnected object when
    // none came.
    TcpConnection accept(int timeout_ms);

  private:
    int fd_ = -1;
};

} // namespace pmslink
