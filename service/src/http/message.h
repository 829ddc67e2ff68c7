// The requests and responses of keycardd's HTTP layer, as its handlers see
// them: plain values with no library types. The server fills a Request from
// the wire (path and query decoded) and writes a Response back.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keycardd::http {

/// Header fields in arrival order; names compare without regard to case.
class Headers {
  public:
    /// Adds a field (a repeated name keeps every value).
    void add(std::string name, std::string value);
    /// Replaces every field called `name` with one holding `value`.
    void set(std::string_view name, std::string value);
    /// The first value of `name`, or "" when there is none.
    std::string get(std::string_view name) const;
    /// True when a field called `name` is present.
    bool has(std::string_view name) const;
    /// How many fields are called `name`.
    std::size_t count(std::string_view name) const;

    const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

  private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

/// True when `a` and `b` are equal ignoring ASCII case.
bool iequals(std::string_view a, std::string_view b);

/// One request, read in full.
struct Request {
    std::string method;                             ///< "GET", "POST", ...
    std::string target;                             ///< the request target as sent
    std::string path;                               ///< the target's path, percent-decoded
    std::multimap<std::string, std::string> params; ///< the query, decoded
    Headers headers;
    std::string body;
    unsigned version = 11;   ///< 10 for HTTP/1.0, 11 for HTTP/1.1
    std::string remote_addr; ///< the peer's address ("127.0.0.1", "::1")
    int remote_port = 0;
    /// The router's captures of the path pattern ([0] is the whole path).
    std::vector<std::string> matches;
    /// Requested when the peer closes its connection before the answer is
    /// sent: work that has not started yet should not start (the answer
    /// would reach no one).
    std::stop_token stop;

    /// The first value of the header `name`, or "".
    std::string get_header_value(std::string_view name) const { return headers.get(name); }
    bool has_header(std::string_view name) const { return headers.has(name); }
    /// The first value of the query parameter `name`, or "".
    std::string get_param_value(const std::string& name) const;
    bool has_param(const std::string& name) const { return params.count(name) != 0; }
};

/// One response. A handler sets the status, headers and body; the server
/// adds Content-Length, Connection and Date.
struct Response {
    int status = 200;
    Headers headers;
    std::string body;

    void set_header(std::string_view name, std::string value) {
        headers.set(name, std::move(value));
    }
    /// Sets the body and its Content-Type.
    void set_content(std::string content, std::string_view content_type) {
        body = std::move(content);
        headers.set("Content-Type", std::string(content_type));
    }
};

/// Serves one request: fills `res`. May block (it runs on the server's
/// handler pool, never on the event loop) and may throw: an exception is a
/// 500 written by the server.
using Handler = std::function<void(const Request& req, Response& res)>;

/// A request target split into its decoded path and query parameters.
struct Target {
    std::string path;
    std::multimap<std::string, std::string> params;
};

/// Splits an origin-form target ("/v1/keys?reader=desk-rf"): the path is
/// percent-decoded, the query's names and values too ('+' is a space).
/// nullopt when the target does not start with '/', a percent sign is not
/// followed by two hex digits, or the decoded path holds a NUL.
std::optional<Target> parse_target(std::string_view target);

/// The standard reason phrase of `status` ("Not Found"), or "" when unknown.
std::string_view reason_phrase(int status);

} // namespace keycardd::http
