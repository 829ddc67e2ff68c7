// The HTTP front end's plumbing: the server (http/server.h: an event loop with
// deadlines, limits and the Host check), the routes the modules add, JSON in
// and out, one error shape ({"error": "<one sentence>", "result": <code or
// null>}), the bearer token on every route but the open ones, and one log
// line per request on stderr (method, path, status, time; never a token or a
// body). The routes of the API itself are a module (api_routes.h).
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "http/message.h"
#include "http/router.h"
#include "http/server.h"
#include "operators/access.h"

namespace keycardd {

/// The largest request body accepted (413 beyond).
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;
/// Connections waiting to be accepted.
inline constexpr int kListenBacklog = 256;
/// Connections open at once, in total and from one address.
inline constexpr std::size_t kMaxConnections = 1024;
inline constexpr std::size_t kMaxConnectionsPerPeer = 256;
/// The longest X-Workstation header accepted (400 beyond).
inline constexpr std::size_t kMaxWorkstationLength = 64;

class HttpApi {
  public:
    using Handler = http::Handler;

    /// Sets up the server (TLS when the config has a certificate); requests
    /// must carry `token`. Both must outlive it. Throws std::runtime_error
    /// when TLS cannot be set up.
    HttpApi(const Config& config, const std::string& token);
    ~HttpApi();
    HttpApi(const HttpApi&) = delete;
    HttpApi& operator=(const HttpApi&) = delete;

    /// Registers `handler` for `method` ("GET", "POST", ...) on `pattern` (a
    /// regular expression over the path). Unless `open`, the request must
    /// carry the token, or it is answered 401 without reaching the handler.
    void route(const std::string& method, const std::string& pattern, Handler handler,
               bool open = false);

    /// Runs `hook` on every request before routing; a hook that returns true
    /// has answered the request itself (a CORS preflight, say).
    void on_request(std::function<bool(const http::Request&, http::Response&)> hook);
    /// Runs `hook` on every response before it is sent (headers of a module).
    void on_response(Handler hook);

    /// True when the request carries the service's token.
    bool authorised(const http::Request& req) const;

    /// Who a request comes from, or why it is refused (401, 429).
    using Identify = std::function<std::optional<Principal>(const http::Request&, AccessRefusal&)>;
    /// Decides who calls the routes that are not open, in place of the
    /// token alone. A caller whose role may not do what the route asks
    /// (rights.h) is answered 403 before the handler runs.
    void set_identify(Identify identify);
    /// The principal of a request that reached its handler: the token's
    /// holder ("service") unless set_identify() says otherwise.
    std::optional<Principal> principal(const http::Request& req) const;

    /// The server's connections and requests now.
    http::ServerStats stats() const { return server_->stats(); }

    /// Binds the config's address; returns the port. Throws std::runtime_error.
    int bind();
    /// Serves until stop().
    void serve();
    /// Stops serving and closes every idle connection; handlers under way
    /// finish and their answers are sent before serve() returns.
    void stop();

    /// Writes `body` with `status` as JSON.
    static void send_json(http::Response& res, int status, const nlohmann::json& body);
    /// Writes the error shape; `extra` members are added to it.
    static void send_error(http::Response& res, int status, const std::string& sentence,
                           std::optional<int> result = std::nullopt,
                           const nlohmann::json& extra = nlohmann::json::object());

  private:
    void serve_request(const http::Request& req, http::Response& res) const;

    const Config& config_;
    const std::string& token_;
    http::Router router_;
    std::unique_ptr<http::Server> server_;
    std::vector<std::function<bool(const http::Request&, http::Response&)>> request_hooks_;
    std::vector<Handler> response_hooks_;
    Identify identify_;
};

} // namespace keycardd
