/*
 * Adds the access settings and the access module to the service. access_extension gives three
 * configuration key parsers and a factory. The factory builds an AccessModule, which opens the
 * operator store on the journal's database file, installs Access::identify as the HTTP layer's way
 * of naming a caller, and adds the session and journal export routes. When journal_keep_days is
 * set, the module also owns a JournalUpkeep thread, started and stopped with it, that drops
 * journal entries older than that many days once a day.
 */
#include "operators/module.h"

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "http_api.h"
#include "journal.h"
#include "journal/chain.h"
#include "key_request.h"
#include "operators/access.h"
#include "operators/admin.h"
#include "operators/operators.h"

namespace keycardd {

namespace {

constexpr const char* kClerkCardTypes = "clerk_card_types";
constexpr const char* kSessionIdle = "session_idle_minutes";
constexpr const char* kKeepDays = "journal_keep_days";

// The settings are kept per key: each key parses alone.
ConfigKey integer_key(const char* key, std::int64_t low, std::int64_t high) {
    // value_exact takes only a TOML integer, so 3.0 or "3" is refused; the value is kept as an
    // int.
    return {key, [key, low, high](const toml::node& node, const std::filesystem::path&) {
                const auto v = node.value_exact<std::int64_t>();
                if (!v) config_error(node, std::string(key) + " must be an integer");
                if (*v < low || *v > high)
                    config_error(node, std::string(key) + " must lie in " + std::to_string(low) +
                                           " to " + std::to_string(high));
                return std::any(static_cast<int>(*v));
            }};
}

// Minutes, whole or not (0.5 is thirty seconds), above 0 and up to `high`.
ConfigKey minutes_key(const char* key, double high) {
    return {key, [key, high](const toml::node& node, const std::filesystem::path&) {
                const auto v = node.value<double>();
                // Strings and booleans are refused outright, as is any node that gives no number.
                if (!v || node.is_string() || node.is_boolean())
                    config_error(node, std::string(key) + " must be a number of minutes");
                // !(*v > 0) also refuses NaN.
                if (!(*v > 0) || *v > high)
                    config_error(node, std::string(key) + " must lie above 0 and at most " +
                                           std::to_string(static_cast<int>(high)));
                // Minutes become whole seconds, rounded to nearest and at least 1: 0.5 gives 30
                // and 1.25 gives 75, while 0.001 rounds to 0 and is raised to 1.
                return std::any(std::chrono::seconds(
                    std::max<long long>(1, static_cast<long long>(*v * 60 + 0.5))));
            }};
}

ConfigKey card_types_key() {
    return {kClerkCardTypes, [](const toml::node& node, const std::filesystem::path&) {
                const toml::array* list = node.as_array();
                if (list == nullptr)
                    config_error(node, std::string(kClerkCardTypes) +
                                           " must be a list of card types, such as [1, 2]");
                std::vector<int> types;
                // An empty list is accepted and gives no card types.
                for (const toml::node& item : *list) {
                    const auto v = item.value_exact<std::int64_t>();
                    if (!v || *v < 0 || *v > 255)
                        config_error(item, std::string(kClerkCardTypes) +
                                               ": each card type is an integer 0 to 255");
                    types.push_back(static_cast<int>(*v));
                }
                return std::any(std::move(types));
            }};
}

// Drops the old entries now and then once a day, until stopped.
class JournalUpkeep : public Module {
  public:
    JournalUpkeep(Journal& journal, std::filesystem::path folder, int keep_days)
        : journal_(journal), folder_(std::move(folder)), keep_days_(keep_days) {}
    ~JournalUpkeep() override { stop(); }

    // The port is not used.
    void start(int) override {
        thread_ = std::thread([this] { run(); });
    }

    // stopping_ is set under the lock, so run cannot miss it between its check and its wait. stop
    // may run twice, because the join is skipped once it is done or when the thread never started.
    void stop() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

  private:
    // The first drop runs at once on start. The lock is released around drop_old so that stop can
    // set stopping_ meanwhile, and the wait's predicate ends the loop on stop or a spurious wake.
    void run() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            lock.unlock();
            drop_old();
            lock.lock();
            wake_.wait_for(lock, std::chrono::hours(24), [this] { return stopping_; });
        }
    }

    void drop_old() {
        std::string stamp = journal_time_now();
        // Dashes and colons are removed from the time so that it can stand in a file name.
        std::erase(stamp, '-');
        std::erase(stamp, ':');
        const auto file = folder_ / ("journal-dropped-" + stamp + ".jsonl");
        try {
            const auto dropped = journal_.drop_older_than(keep_days_, file);
            // When nothing was dropped, the prepared file is removed.
            if (dropped > 0)
                std::cerr << "keycardd: " << dropped << " journal entries older than " << keep_days_
                          << " days exported to " << file.string() << " and dropped\n";
            else
                std::filesystem::remove(file);
        } catch (const std::exception& e) {
            // A failure is only reported; the next day's run tries again.
            std::cerr << "keycardd: the old journal entries stay: " << e.what() << "\n";
        }
    }

    Journal& journal_;
    std::filesystem::path folder_;
    int keep_days_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

using nlohmann::json;

// The operators' store, who calls, and the page's sign-in routes.
class AccessModule : public Module {
  public:
    // Members are initialised in declaration order, so store_ comes before access_, which holds a
    // reference to it. access_settings is read here for the idle time and again in the body.
    explicit AccessModule(const ModuleContext& context)
        : store_(context.config.journal),
          access_(store_, context.token, access_settings(context.config).session_idle),
          journal_(context.journal), journal_file_(context.config.journal), http_(context.http),
          tls_(context.config.tls()) {
        const auto settings = access_settings(context.config);
        if (settings.journal_keep_days)
            upkeep_ = std::make_unique<JournalUpkeep>(
                context.journal, context.config.journal.parent_path(), *settings.journal_keep_days);
        // From here on, access_ names every request's caller from its Authorization and Cookie
        // headers, at the steady clock's time.
        context.http.set_identify([this](const http::Request& req, AccessRefusal& refusal) {
            return access_.identify(req.get_header_value("Authorization"),
                                    req.get_header_value("Cookie"), LoginClock::now(), refusal);
        });
        add_routes(settings.clerk_card_types);
    }

    void start(int port) override {
        if (upkeep_) upkeep_->start(port);
    }
    void stop() override {
        if (upkeep_) upkeep_->stop();
    }

  private:
    void add_routes(const std::vector<int>& card_types) {
        // Sign in: {"operator": NAME, "password": PASSWORD}; a session cookie.
        http_.route(
            "POST", "/v1/session",
            [this](const http::Request& req, http::Response& res) {
                // Parsing without exceptions gives a discarded value on bad JSON; that value fails
                // is_object and gets the same 400 as a wrong shape.
                const json body = json::parse(req.body, nullptr, false);
                // Exactly two members are allowed, so any extra key is refused.
                if (!body.is_object() || body.size() != 2 || !body.contains("operator") ||
                    !body.contains("password") || !body["operator"].is_string() ||
                    !body["password"].is_string())
                    throw RequestError(kBadRequest, "the body must be {\"operator\": \"...\", "
                                                    "\"password\": \"...\"}");
                // The name is passed as typed; sign_in lowercases and cuts it for the throttle and
                // the store.
                const std::string name = body["operator"];
                const SignIn in =
                    access_.sign_in(name, body["password"].get<std::string>(), LoginClock::now());
                // The lock is journaled before the refusal is sent.
                if (in.locked_now) note_lock(req, name);
                if (in.refusal) {
                    // Only the 429 carries seconds, which go out as Retry-After.
                    if (in.refusal->retry_after > 0)
                        res.set_header("Retry-After", std::to_string(in.refusal->retry_after));
                    HttpApi::send_error(res, in.refusal->status, in.refusal->message);
                    return;
                }
                res.set_header("Set-Cookie", session_cookie(in.session, tls_));
                HttpApi::send_json(
                    res, 200,
                    {{"operator", in.principal->name}, {"role", role_name(in.principal->role)}});
            },
            true);

        // Sign out: the session ends here and in the browser.
        http_.route(
            "DELETE", "/v1/session",
            [this](const http::Request& req, http::Response& res) {
                const auto ended =
                    access_.sign_out(req.get_header_value("Cookie"), LoginClock::now());
                // The cookie is cleared even when no session was found; signed_out tells whether a
                // live one ended.
                res.set_header("Set-Cookie", cleared_session_cookie(tls_));
                HttpApi::send_json(res, 200, {{"signed_out", ended.has_value()}});
            },
            true);

        // The journal with every entry's hashes, for an auditor to check
        // without the service: ?format=jsonl|csv&from=TIME&to=TIME.
        http_.route("GET", "/v1/journal/export",
                    [this](const http::Request& req, http::Response& res) {
                        check_query(req.params, {"format", "from", "to"});
                        const std::string format = req.get_param_value("format");
                        if (format != "jsonl" && format != "csv")
                            throw RequestError(kBadRequest, "format must be jsonl or csv");
                        std::optional<std::string> bound[2];
                        const char* names[2] = {"from", "to"};
                        // Index 1 is "to", parsed with end_of_day true so that a date alone covers
                        // that whole day.
                        for (int i = 0; i < 2; ++i) {
                            if (!req.has_param(names[i])) continue;
                            bound[i] = journal_time_bound(req.get_param_value(names[i]), i == 1);
                            if (!bound[i])
                                throw RequestError(kBadRequest,
                                                   std::string(names[i]) +
                                                       " must be a UTC time like 2026-12-13 or "
                                                       "2026-12-13T02:10:00Z");
                        }
                        // The export is built in memory first, so a ChainError partway through
                        // becomes a 503 rather than a cut-off 200 body.
                        std::ostringstream out;
                        try {
                            export_chain(journal_file_, out,
                                         format == "csv" ? ExportFormat::csv : ExportFormat::jsonl,
                                         bound[0], bound[1]);
                        } catch (const ChainError& e) {
                            HttpApi::send_error(res, 503,
                                                std::string("the journal cannot be "
                                                            "read: ") +
                                                    e.what());
                            return;
                        }
                        res.status = 200;
                        res.set_content(out.str(), format == "csv" ? "text/csv; charset=utf-8"
                                                                   : "application/jsonl");
                    });

        // Who the page acts for, and what that role may do.
        http_.route(
            "GET", "/v1/session",
            [this, card_types](const http::Request& req, http::Response& res) {
                // A request with no principal gets the default Principal: an empty name, the clerk
                // role and signed_in false.
                const Principal who = http_.principal(req).value_or(Principal{});
                json rights = json::array();
                // rights lists every operation for which the role passes check_right.
                for (const auto& r : rights_table())
                    if (check_right(who.role, r.operation).allowed)
                        rights.push_back(operation_words(r.operation));
                // card_types is sent only for clerks, and as null for any other role.
                HttpApi::send_json(
                    res, 200,
                    {{"operator", who.name},
                     {"role", role_name(who.role)},
                     {"signed_in", who.by_session},
                     {"rights", rights},
                     {"card_types", who.role == Role::clerk ? json(card_types) : json(nullptr)}});
            });
    }

    // A name locked by failed sign-ins is journaled once, when it locks.
    void note_lock(const http::Request& req, const std::string& name) {
        JournalStart who;
        who.client = req.remote_addr;
        who.operation = "sign-in";
        // Cut the same way as throttle_key, so a long name is journaled at the length it was
        // counted under.
        who.operator_name = name.substr(0, kOperatorNameMax + 1);
        try {
            // A JournalError is only logged, so the sign-in answer still goes out.
            journal_.note("locked", who,
                          "five failed sign-ins within five minutes: the name is locked for "
                          "five minutes");
        } catch (const JournalError& e) {
            std::cerr << "keycardd: " << e.what() << "\n";
        }
    }

    OperatorStore store_;
    Access access_;
    Journal& journal_;
    std::filesystem::path journal_file_;
    HttpApi& http_;
    bool tls_;
    std::unique_ptr<JournalUpkeep> upkeep_;
};

} // namespace

// A setting absent from the configuration keeps its AccessSettings default; a missing
// journal_keep_days means no upkeep thread.
AccessSettings access_settings(const Config& config) {
    AccessSettings s;
    if (const auto* types = config.extra_as<std::vector<int>>(kClerkCardTypes))
        s.clerk_card_types = *types;
    if (const auto* idle = config.extra_as<std::chrono::seconds>(kSessionIdle))
        s.session_idle = *idle;
    if (const auto* days = config.extra_as<int>(kKeepDays)) s.journal_keep_days = *days;
    return s;
}

Extension access_extension() {
    // The idle time lies above 0 and at most 60*24*30 minutes (thirty days); the days kept lie
    // from 1 to 365*100.
    return {{card_types_key(), minutes_key(kSessionIdle, 60 * 24 * 30),
             integer_key(kKeepDays, 1, 365 * 100)},
            [](const ModuleContext& context) -> std::unique_ptr<Module> {
                return std::make_unique<AccessModule>(context);
            }};
}

} // namespace keycardd
