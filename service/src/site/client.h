// A desk's HTTP client for its site: one request per connection, a deadline
// computed once for the whole exchange (name lookup, connect, TLS
// handshake, request, answer), cancelled at once by a stop token. Over
// https the site's certificate must verify against the system's trust store
// or the configured CA file, and must name the host the URL names.
// Portable: Boost.Asio and OpenSSL only.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>

namespace keycardd::site {

/// No answer from the site: it cannot be reached, its certificate does not
/// verify, the deadline passed or the request was stopped. what() says which.
class LinkError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// The largest answer body read (a job is a few hundred bytes).
inline constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

struct HttpAnswer {
    int status = 0;
    std::string body;
};

struct ClientOptions {
    std::string host; ///< a name or an address (IPv6 without brackets)
    int port = 0;
    bool https = false;
    std::filesystem::path ca_file; ///< trusted besides the system store; empty: none
};

class SiteClient {
  public:
    /// Sets up TLS when `options.https`. Throws LinkError when the CA file
    /// cannot be read.
    explicit SiteClient(ClientOptions options);
    ~SiteClient();
    SiteClient(const SiteClient&) = delete;
    SiteClient& operator=(const SiteClient&) = delete;

    /// Sends one request and reads its answer within `timeout`. `token` goes
    /// as "Authorization: Bearer"; `session`, when not empty, as
    /// X-Desk-Session; a non-empty `body` as application/json. Thread-safe.
    /// Throws LinkError; any HTTP status is an answer.
    HttpAnswer request(const std::string& method, const std::string& target,
                       const std::string& body, const std::string& token,
                       const std::string& session, std::chrono::milliseconds timeout,
                       std::stop_token stop = {}) const;

    const ClientOptions& options() const { return options_; }

  private:
    struct Tls;
    ClientOptions options_;
    std::unique_ptr<Tls> tls_;
};

} // namespace keycardd::site
