// keycardd's HTTP server: one event loop owns every connection, and a small
// pool of handler threads serves the requests read in full.
//
// Every phase of a connection has a deadline (the TLS handshake, the wait
// for a request, its header block, its body, the answer's write), so a peer
// that trickles bytes or stops reading is cut off without holding a thread;
// idle connections cost memory only. The parser bounds the header block
// (431) and the body, chunked or not (413 as soon as the body passes its
// limit, before the rest is read), and refuses nonsense lengths and chunk
// sizes at once (400). HTTP/1.0 and 1.1 keep-alive and pipelined requests
// are answered in order. Requests whose Host is not one of the server's own
// names are answered 421 before any handler runs.
//
// A request whose peer closes the connection before the answer has its
// stop token requested; its answer, if any, is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "message.h"

namespace keycardd::http {

/// The bounds a peer must keep to.
struct Limits {
    std::size_t header_bytes = 16 * 1024;       ///< request line and header fields (431 beyond)
    std::size_t body_bytes = 64 * 1024;         ///< decoded body, chunked or not (413 beyond)
    std::size_t connections = 1024;             ///< open at once, in total
    std::size_t connections_per_peer = 256;     ///< open at once from one address
    std::chrono::milliseconds handshake{5000};  ///< TLS handshake
    std::chrono::milliseconds idle{5000};       ///< until the first byte of a request
    std::chrono::milliseconds header{5000};     ///< from that byte to the end of the header block
    std::chrono::milliseconds body{10000};      ///< the whole body
    std::chrono::milliseconds write{10000};     ///< the whole answer
    std::size_t requests_per_connection = 1000; ///< then the connection is closed
};

/// One line of the request log: never a header value or a body.
struct LogEntry {
    std::string remote_addr;
    std::string method; ///< "" when the request line could not be read
    std::string path;   ///< the decoded path, or the raw one when it would not decode; no query
    int status = 0;
    std::chrono::milliseconds took{0};
};

struct ServerOptions {
    std::string host = "127.0.0.1"; ///< the address to listen on
    std::uint16_t port = 0;         ///< 0: any free port (bind() says which)
    int backlog = 256;              ///< connections waiting to be accepted
    /// Both or neither: with them, the server speaks HTTPS only.
    std::filesystem::path tls_certificate;
    std::filesystem::path tls_key;
    /// Host names accepted besides the listen address, localhost, 127.0.0.1
    /// and [::1] (the names a TLS certificate is for, say).
    std::vector<std::string> host_names;
    Limits limits;
    int io_threads = 1; ///< threads running the event loop
    /// Threads running handlers (they may block) at most: started as
    /// requests need them, ended after `handler_linger` without work.
    int handler_threads = 8;
    std::chrono::milliseconds handler_linger{10000};
    /// Shapes the body of an error the server answers itself (400, 413, 421,
    /// 431, 500, 503); plain text when empty.
    std::function<void(Response& res, int status, const std::string& sentence)> write_error;
    /// Called once per answered request, on a handler or event-loop thread.
    std::function<void(const LogEntry& entry)> log;
};

/// The names a request's Host may give for a server listening on
/// `listen_host`: that address (unless it is a wildcard such as 0.0.0.0),
/// localhost, 127.0.0.1, [::1] and `extra`, lower case, IPv6 addresses in
/// brackets.
std::vector<std::string> own_host_names(const std::string& listen_host,
                                        const std::vector<std::string>& extra);

/// True when the Host field `host` ("localhost:8787", "[::1]") names one of
/// `names` (as own_host_names gives them), with or without a port.
bool host_is_own(std::string_view host, const std::vector<std::string>& names);

/// What the server holds at a moment (for tests and the health route).
struct ServerStats {
    std::size_t connections = 0; ///< open now
    std::size_t in_handlers = 0; ///< requests queued for or running in a handler
    std::uint64_t refused = 0;   ///< connections refused by the caps so far
};

namespace detail {
struct ServerState;
} // namespace detail

class Server {
  public:
    /// Sets the server up; nothing listens yet. `handler` serves every
    /// request that passes the server's own checks. Throws
    /// std::runtime_error when the TLS certificate or key cannot be used.
    Server(ServerOptions options, Handler handler);
    /// Stops (as stop() does) and waits for handlers under way.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /// Binds and listens; returns the port. Throws std::runtime_error naming
    /// the address when it cannot.
    int bind();
    /// Runs the event loop on this thread (and io_threads - 1 others) until
    /// stop(). Call bind() first.
    void serve();
    /// Stops accepting and closes every connection; serve() returns once
    /// the handlers under way have run to their end and their answers are
    /// sent (each within the write deadline). Safe from any thread, and more
    /// than once.
    void stop();

    ServerStats stats() const;

  private:
    std::shared_ptr<detail::ServerState> state_;
};

} // namespace keycardd::http
