/*
 * Connects the HTTP server to the service: it turns the config into server options, registers
 * routes, and gives every answer the same JSON error shape and one log line. For each request the
 * server calls serve_request, which runs the request hooks, then the router if no hook answered,
 * then every response hook. Each handler that route() registers is wrapped: a token check or an
 * identify-plus-role check runs first, and a thrown RequestError is turned into its own status.
 * Routes, hooks and identify_ are kept in members that serve_request and the route wrappers read
 * with no lock. log_mutex is shared by the request log and the internal-error lines.
 */
#include "http_api.h"

#include <iostream>
#include <mutex>

#include "journal.h"
#include "key_request.h"
#include "token.h"

namespace keycardd {

using nlohmann::json;

namespace {

// Serialises writes to stderr so that lines written by different handler threads come out whole.
// serve_request takes it too.
std::mutex log_mutex;

// A path as it may be logged: printable, bounded.
std::string loggable(const std::string& text) {
    // Keeps the first 200 characters and turns each byte outside printable ASCII into '?', so a CR
    // or LF in a path cannot start a false log line. For example "a\nb" is logged as "a?b", and a
    // 300-byte path becomes 200 characters plus "...".
    std::string out;
    for (char c : text.substr(0, 200))
        out += (c >= 0x20 && c < 0x7F) ? c : '?';
    return text.size() > 200 ? out + "..." : out;
}

// One line per request; a request whose caller left before its answer shows
// "gone" for its status.
void log_request(const http::LogEntry& entry) {
    // The line is built before the lock is taken, so the lock is held only for the write. An empty
    // method or path shows as "-" and status 0 shows as "gone".
    const std::string line =
        journal_time_now() + " " + loggable(entry.remote_addr) + " " +
        (entry.method.empty() ? std::string("-") : loggable(entry.method)) + " " +
        (entry.path.empty() ? std::string("-") : loggable(entry.path)) + " " +
        (entry.status == 0 ? std::string("gone") : std::to_string(entry.status)) + " " +
        std::to_string(entry.took.count()) + "ms\n";
    std::lock_guard lock(log_mutex);
    std::cerr << line << std::flush;
}

void send_request_error(http::Response& res, const RequestError& e) {
    json extra = json::object();
    // "fields" is added only when there are field errors, for example {"fields": [{"field":
    // "room", "error": "..."}]}.
    if (!e.fields().empty()) {
        json fields = json::array();
        for (const auto& f : e.fields())
            fields.push_back({{"field", f.member}, {"error", f.message}});
        extra["fields"] = fields;
    }
    HttpApi::send_error(res, e.status(), e.what(), std::nullopt, extra);
}

} // namespace

// The router's own errors and the server's write_error both go through send_error, so errors that
// no handler wrote still have the {"error", "result"} shape.
HttpApi::HttpApi(const Config& config, const std::string& token)
    : config_(config), token_(token),
      router_([](http::Response& res, int status, const std::string& sentence) {
          send_error(res, status, sentence);
      }) {
    http::ServerOptions options;
    options.host = config.listen_host;
    options.port = static_cast<std::uint16_t>(config.listen_port);
    options.backlog = kListenBacklog;
    options.tls_certificate = config.tls_certificate;
    options.tls_key = config.tls_key;
    options.host_names = config.tls_names;
    options.limits.body_bytes = kMaxBodyBytes;
    options.limits.connections = kMaxConnections;
    options.limits.connections_per_peer = kMaxConnectionsPerPeer;
    options.handler_threads = config.http_threads;
    options.write_error = [](http::Response& res, int status, const std::string& sentence) {
        send_error(res, status, sentence);
    };
    options.log = log_request;
    // The server is built last, from the finished options. Its handler captures this, which works
    // because HttpApi owns the server through server_.
    server_ = std::make_unique<http::Server>(
        std::move(options),
        [this](const http::Request& req, http::Response& res) { serve_request(req, res); });
}

HttpApi::~HttpApi() = default;

void HttpApi::send_json(http::Response& res, int status, const json& body) {
    res.status = status;
    // Texts from a request (a path, say) may not be UTF-8.
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n",
                    "application/json");
}

void HttpApi::send_error(http::Response& res, int status, const std::string& sentence,
                         std::optional<int> result, const json& extra) {
    // Members of extra are written after error and result, so a key of the same name replaces
    // them.
    json body = {{"error", sentence}, {"result", result ? json(*result) : json(nullptr)}};
    for (const auto& [k, v] : extra.items())
        body[k] = v;
    send_json(res, status, body);
}

void HttpApi::set_identify(Identify identify) {
    identify_ = std::move(identify);
}

std::optional<Principal> HttpApi::principal(const http::Request& req) const {
    // With no identify function set, every caller that reached a handler is taken to be the
    // service role. The route wrapper has already checked the token.
    if (!identify_) return Principal{role_name(Role::service), Role::service, false};
    // The refusal is dropped because a request that reached its handler already passed
    // identification.
    AccessRefusal ignored;
    return identify_(req, ignored);
}

bool HttpApi::authorised(const http::Request& req) const {
    return bearer_matches(req.get_header_value("Authorization"), token_);
}

void HttpApi::route(const std::string& method, const std::string& pattern, Handler handler,
                    bool open) {
    router_.add(
        method, pattern,
        [this, handler = std::move(handler), open](const http::Request& req, http::Response& res) {
            // With no identify function, the bearer token alone guards the route. The answer tells
            // a missing Authorization header apart from a wrong token.
            if (!open && !identify_ && !authorised(req)) {
                res.set_header("WWW-Authenticate", "Bearer realm=\"keycardd\"");
                send_error(res, 401,
                           req.has_header("Authorization")
                               ? "the token is wrong"
                               : "this route needs the header Authorization: Bearer TOKEN");
                return;
            }
            // With an identify function set, the token check above is skipped; identify_ decides,
            // and its refusal status and message are sent as they are.
            if (!open && identify_) {
                AccessRefusal refusal;
                const auto who = identify_(req, refusal);
                if (!who) {
                    res.set_header("WWW-Authenticate", "Bearer realm=\"keycardd\"");
                    send_error(res, refusal.status, refusal.message);
                    return;
                }
                // The role is checked before the handler, so before any card.
                if (const auto op = route_operation(req.method, req.path)) {
                    const Decision d = check_right(who->role, *op);
                    if (!d.allowed) {
                        send_error(res, 403, d.refusal);
                        return;
                    }
                }
            }
            // Only RequestError is caught here. Any other exception reaches serve_request and
            // becomes a 500.
            try {
                handler(req, res);
            } catch (const RequestError& e) {
                send_request_error(res, e);
            }
        });
}

void HttpApi::serve_request(const http::Request& req, http::Response& res) const {
    try {
        bool answered = false;
        // The assignment inside the condition stops at the first hook that returns true, and that
        // hook's response is the one sent.
        for (const auto& hook : request_hooks_)
            if ((answered = hook(req, res))) break;
        if (!answered) router_.dispatch(req, res);
    } catch (const std::exception& e) {
        {
            std::lock_guard lock(log_mutex);
            std::cerr << "keycardd: internal error on " << loggable(req.path) << ": " << e.what()
                      << "\n";
        }
        // The response is reset, so headers or a body that a handler set before throwing are not
        // sent alongside the 500.
        res = http::Response{};
        send_error(res, 500, "internal error");
    }
    // Response hooks run on every answer, including those from request hooks and the 500 above.
    for (const auto& hook : response_hooks_)
        hook(req, res);
}

void HttpApi::on_request(std::function<bool(const http::Request&, http::Response&)> hook) {
    request_hooks_.push_back(std::move(hook));
}

void HttpApi::on_response(Handler hook) {
    response_hooks_.push_back(std::move(hook));
}

int HttpApi::bind() {
    return server_->bind();
}

void HttpApi::serve() {
    server_->serve();
}

void HttpApi::stop() {
    server_->stop();
}

} // namespace keycardd
