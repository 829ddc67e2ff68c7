#include "http_api.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>

#include "frontdesk.h"
#include "journal.h"
#include "key_request.h"
#include "operations.h"
#include "service.h"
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

int http_status(OpStatus status, bool write) {
    switch (status) {
    case OpStatus::ok:
        return write ? 201 : 200;
    case OpStatus::card_failed:
    case OpStatus::not_verified:
        return 409;
    case OpStatus::bad_checksum:
    case OpStatus::wrong_reader:
    case OpStatus::invalid_key:
        return 422;
    case OpStatus::no_card:
        return 504;
    case OpStatus::unknown_reader:
        return 404;
    case OpStatus::busy:
    case OpStatus::unreachable:
    case OpStatus::stopping:
    case OpStatus::journal_failed:
        return 503;
    }
    return 500;
}

json nullable(const std::optional<int>& v) {
    return v ? json(*v) : json(nullptr);
}
json nullable_text(const std::string& v) {
    return v.empty() ? json(nullptr) : json(v);
}

// The client of a request; a malformed X-Workstation header is a 400.
Client client_of(const httplib::Request& req) {
    Client c{req.remote_addr, req.get_header_value("X-Workstation")};
    if (c.workstation.size() > kMaxWorkstationLength)
        throw RequestError(kBadRequest, "X-Workstation is longer than " +
                                            std::to_string(kMaxWorkstationLength) + " characters");
    for (char ch : c.workstation)
        if (ch < 0x20 || ch > 0x7E)
            throw RequestError(kBadRequest, "X-Workstation holds a character that is not "
                                            "printable ASCII");
    return c;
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

json entry_json(const JournalEntry& e) {
    return {{"id", e.id},
            {"time", e.time},
            {"client", e.client},
            {"workstation", nullable_text(e.workstation)},
            {"reader", e.reader},
            {"operation", e.operation},
            {"card", e.card},
            {"card_uid", nullable_text(e.card_uid)},
            {"room", nullable(e.room)},
            {"valid_from", nullable_text(e.valid_from)},
            {"valid_to", nullable_text(e.valid_to)},
            {"record", nullable_text(e.record)},
            {"outcome", e.outcome},
            {"result", nullable(e.result)},
            {"meaning", nullable_text(e.meaning)},
            {"verified", e.verified ? json(*e.verified) : json(nullptr)}};
}

} // namespace

HttpApi::HttpApi(Service& service) : service_(service) {
    const Config& config = service.config();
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
    add_service_routes();
}

HttpApi::~HttpApi() = default;

void HttpApi::send_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump() + "\n", "application/json");
}

void HttpApi::send_error(httplib::Response& res, int status, const std::string& sentence,
                         std::optional<int> result, const json& extra) {
    json body = {{"error", sentence}, {"result", nullable(result)}};
    for (const auto& [k, v] : extra.items())
        body[k] = v;
    send_json(res, status, body);
}

bool HttpApi::authorised(const httplib::Request& req) const {
    return bearer_matches(req.get_header_value("Authorization"), service_.token());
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
    const Config& config = service_.config();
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

void HttpApi::add_service_routes() {
    route(
        "GET", "/v1/health",
        [this](const httplib::Request&, httplib::Response& res) {
            send_json(res, 200,
                      {{"status", service_.stopping() ? "stopping" : "ok"},
                       {"version", frontdesk::version()},
                       {"readers", service_.config().readers.size()}});
        },
        true);

    route("GET", "/v1/readers", [this](const httplib::Request& req, httplib::Response& res) {
        check_query(req.params, {});
        json list = json::array();
        for (auto* worker : service_.workers().all()) {
            const ReaderStatus s = worker->status();
            json r = {{"name", s.name},
                      {"kind", reader_kind_name(s.kind)},
                      {"state", s.state},
                      {"queued", s.queued}};
            if (s.kind == ReaderKind::rf) r["port"] = s.port;
            r["cards"] = s.kind == ReaderKind::rf ? json{"em4150", "t5557"} : json{"sle4442"};
            if (!s.last_error.empty()) r["error"] = s.last_error;
            list.push_back(r);
        }
        send_json(res, 200, {{"readers", list}});
    });

    // The body is JSON whatever its declared type (curl -d says form data:
    // the server's form parsing must not be taken for a query).
    route("POST", "/v1/keys", [this](const httplib::Request& req, httplib::Response& res) {
        const Client client = client_of(req);
        EncodeBody body = parse_encode_body(req.body, local_now());
        EncodeJob job{body.reader, body.card, body.key, body.verify, client};
        const EncodeOutcome out = encode_key(service_, job);
        const int status = http_status(out.status, true);
        json extra = json::object();
        if (out.journal_id != 0) extra["journal_id"] = out.journal_id;
        if (out.status == OpStatus::ok) {
            send_json(res, status,
                      {{"result", *out.result},
                       {"meaning", out.meaning},
                       {"record", out.record},
                       {"card_uid", out.card_uid},
                       {"verified", out.verified},
                       {"journal_id", out.journal_id}});
            return;
        }
        if (!out.meaning.empty()) extra["meaning"] = out.meaning;
        if (!out.card_uid.empty()) extra["card_uid"] = out.card_uid;
        if (out.status == OpStatus::not_verified) {
            extra["verified"] = false;
            extra["record"] = out.record;
        }
        send_error(res, status, out.message, out.result, extra);
    });

    route("GET", R"(/v1/readers/([^/]+)/key)",
          [this](const httplib::Request& req, httplib::Response& res) {
              const CardKind card = parse_card_param(req.params);
              ReadJob job{req.matches[1].str(), card, client_of(req)};
              const ReadOutcome out = read_key(service_, job);
              const int status = http_status(out.status, false);
              if (out.status == OpStatus::ok) {
                  send_json(res, status,
                            {{"result", *out.result},
                             {"meaning", out.meaning},
                             {"key", out.key ? key_to_json(*out.key) : json(nullptr)},
                             {"record", out.record},
                             {"card_uid", out.card_uid},
                             {"journal_id", out.journal_id}});
                  return;
              }
              json extra = json::object();
              if (out.journal_id != 0) extra["journal_id"] = out.journal_id;
              if (!out.meaning.empty()) extra["meaning"] = out.meaning;
              if (!out.card_uid.empty()) extra["card_uid"] = out.card_uid;
              if (!out.record.empty()) extra["record"] = out.record;
              send_error(res, status, out.message, out.result, extra);
          });

    // Cancels a wait for a card (a clerk's Cancel): the request waiting is
    // answered as cancelled and its card is not touched.
    route("POST", R"(/v1/readers/([^/]+)/cancel)",
          [this](const httplib::Request& req, httplib::Response& res) {
              const std::string name = req.matches[1].str();
              ReaderWorker* worker = service_.workers().find(name);
              if (worker == nullptr) {
                  send_error(res, 404, "there is no reader named \"" + name + "\"");
                  return;
              }
              send_json(res, 200, {{"cancelled", worker->cancel_wait()}});
          });

    route("GET", "/v1/journal", [this](const httplib::Request& req, httplib::Response& res) {
        const JournalQuery q = parse_journal_query(req.params);
        std::vector<JournalEntry> rows;
        try {
            rows = service_.journal().entries(q.limit, q.before);
        } catch (const JournalError& e) {
            send_error(res, 503, std::string("the journal cannot be read: ") + e.what());
            return;
        }
        json list = json::array();
        for (const auto& e : rows)
            list.push_back(entry_json(e));
        send_json(res, 200, {{"entries", list}});
    });
}

} // namespace keycardd
