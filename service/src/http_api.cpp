#include "http_api.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>

#include "journal.h"
#include "key_request.h"
#include "token.h"

namespace keycardd {

using nlohmann::json;

namespace {

// When the request being served on this thread arrived (set before routing).
thread_local std::optional<std::chrono::steady_clock::time_point> request_started;

std::mutex log_mutex;

// A path as it may be logged: printable, bounded.
std::string loggable(const std::string& text) {
    std::string out;
    for (char c : text.substr(0, 200))
        out += (c >= 0x20 && c < 0x7F) ? c : '?';
    return text.size() > 200 ? out + "..." : out;
}

void log_request(const httplib::Request& req, const httplib::Response& res) {
    std::string took = "-";
    if (request_started) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - *request_started);
        took = std::to_string(ms.count()) + "ms";
        request_started.reset();
    }
    const std::string line = journal_time_now() + " " + loggable(req.remote_addr) + " " +
                             loggable(req.method) + " " + loggable(req.path) + " " +
                             std::to_string(res.status) + " " + took + "\n";
    std::lock_guard lock(log_mutex);
    std::cerr << line << std::flush;
}

// The sentence for errors the HTTP layer itself answers.
std::string status_sentence(const httplib::Request& req, int status) {
    switch (status) {
    case 400:
        return "the request is malformed";
    case 404:
        return "there is no route " + loggable(req.method) + " " + loggable(req.path);
    case 413:
        return "the request body is larger than " + std::to_string(kMaxBodyBytes / 1024) + " KiB";
    case 414:
        return "the request line is too long";
    case 431:
        return "the request headers are too large";
    default:
        return "the request failed (HTTP " + std::to_string(status) + ")";
    }
}

void send_request_error(httplib::Response& res, const RequestError& e) {
    json extra = json::object();
    if (!e.fields().empty()) {
        json fields = json::array();
        for (const auto& f : e.fields())
            fields.push_back({{"field", f.member}, {"error", f.message}});
        extra["fields"] = fields;
    }
    HttpApi::send_error(res, e.status(), e.what(), std::nullopt, extra);
}

} // namespace

HttpApi::HttpApi(const Config& config, const std::string& token) : config_(config), token_(token) {
    if (config.tls()) {
        auto tls = std::make_unique<httplib::SSLServer>(config.tls_certificate.c_str(),
                                                        config.tls_key.c_str());
        if (!tls->is_valid())
            throw std::runtime_error("cannot use the TLS certificate " +
                                     config.tls_certificate.string() + " with the key " +
                                     config.tls_key.string());
        server_ = std::move(tls);
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    httplib::Server& s = *server_;
    const int threads = config.http_threads;
    s.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
    s.set_payload_max_length(kMaxBodyBytes);
    // Answers go out at once: with Nagle's algorithm a response written in
    // parts waits for the client's delayed acknowledgement (40 ms).
    s.set_tcp_nodelay(true);
    s.set_read_timeout(10, 0);
    s.set_write_timeout(10, 0);
    s.set_keep_alive_timeout(5);
    s.set_keep_alive_max_count(100);
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        request_started = std::chrono::steady_clock::now();
        for (auto& hook : request_hooks_)
            if (hook(req, res)) return httplib::Server::HandlerResponse::Handled;
        return httplib::Server::HandlerResponse::Unhandled;
    });
    s.set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        for (auto& hook : response_hooks_)
            hook(req, res);
    });
    s.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request& req, httplib::Response& res) {
            if (res.body.empty()) send_error(res, res.status, status_sentence(req, res.status));
            return httplib::Server::HandlerResponse::Handled;
        }));
    s.set_exception_handler(
        [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
            std::string what = "unknown";
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            {
                std::lock_guard lock(log_mutex);
                std::cerr << "keycardd: internal error on " << loggable(req.path) << ": " << what
                          << "\n";
            }
            send_error(res, 500, "internal error");
        });
    s.set_logger(log_request);
    // The HTTP library listens with a backlog of 5: a burst of front-desk
    // requests (50 at once) would find connections reset. The listening
    // socket is noted here and given a proper backlog after binding. Only
    // SO_REUSEADDR: a second keycardd must not share the port.
    s.set_socket_options([this](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        listen_socket_ = sock;
    });
}

HttpApi::~HttpApi() = default;

void HttpApi::send_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump() + "\n", "application/json");
}

void HttpApi::send_error(httplib::Response& res, int status, const std::string& sentence,
                         std::optional<int> result, const json& extra) {
    json body = {{"error", sentence}, {"result", result ? json(*result) : json(nullptr)}};
    for (const auto& [k, v] : extra.items())
        body[k] = v;
    send_json(res, status, body);
}

bool HttpApi::authorised(const httplib::Request& req) const {
    return bearer_matches(req.get_header_value("Authorization"), token_);
}

void HttpApi::route(const std::string& method, const std::string& pattern, Handler handler,
                    bool open) {
    Handler guarded = [this, handler = std::move(handler), open](const httplib::Request& req,
                                                                 httplib::Response& res) {
        if (!open && !authorised(req)) {
            res.set_header("WWW-Authenticate", "Bearer realm=\"keycardd\"");
            send_error(res, 401,
                       req.has_header("Authorization")
                           ? "the token is wrong"
                           : "this route needs the header Authorization: Bearer TOKEN");
            return;
        }
        try {
            handler(req, res);
        } catch (const RequestError& e) {
            send_request_error(res, e);
        }
    };
    if (method == "GET")
        server_->Get(pattern, guarded);
    else if (method == "POST")
        server_->Post(pattern, guarded);
    else if (method == "PUT")
        server_->Put(pattern, guarded);
    else if (method == "DELETE")
        server_->Delete(pattern, guarded);
    else if (method == "PATCH")
        server_->Patch(pattern, guarded);
    else if (method == "OPTIONS")
        server_->Options(pattern, guarded);
    else
        throw std::invalid_argument("no route method " + method);
}

void HttpApi::on_request(std::function<bool(const httplib::Request&, httplib::Response&)> hook) {
    request_hooks_.push_back(std::move(hook));
}

void HttpApi::on_response(Handler hook) {
    response_hooks_.push_back(std::move(hook));
}

int HttpApi::bind() {
    const Config& config = config_;
    if (config.listen_port == 0) {
        const int port = server_->bind_to_any_port(config.listen_host);
        if (port <= 0)
            throw std::runtime_error("cannot listen on " + config.listen_host + " (any port)");
        widen_backlog();
        return port;
    }
    if (!server_->bind_to_port(config.listen_host, config.listen_port))
        throw std::runtime_error("cannot listen on " + config.listen_host + ":" +
                                 std::to_string(config.listen_port) +
                                 " (in use, or not an address of this machine)");
    widen_backlog();
    return config.listen_port;
}

void HttpApi::widen_backlog() {
    if (listen_socket_ >= 0) ::listen(listen_socket_, kListenBacklog);
}

bool HttpApi::serve() {
    return server_->listen_after_bind();
}

void HttpApi::stop() {
    server_->stop();
}

} // namespace keycardd
