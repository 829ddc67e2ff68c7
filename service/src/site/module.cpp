/*
 * Wires desks into keycardd in one of two ways. On a site, it builds a DeskHub from the configured
 * desks plus the desk readers that PMS encoders name. It exposes that hub to the card operations
 * through HubReaders and to desks through the /v1/desk routes. On a desk, it runs a DeskAgent that
 * takes jobs from the site and runs each one on the local card operations. site_extension's create
 * tries site settings first, then desk settings, and otherwise returns no module; in every case
 * the desk routes are registered, answering 404 when there is no hub.
 */
#include "module.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <regex>
#include <stop_token>

#include "agent.h"
#include "desk_routes.h"
#include "http_api.h"
#include "hub.h"
#include "operations.h"
#include "pmslink/keys.h"
#include "settings.h"
#include "token.h"

namespace keycardd {

namespace {

using namespace site;

// UTC "YYYY-MM-DDTHH:MM:SSZ" without the C library's calendar functions.
std::string utc_text(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto secs = duration_cast<seconds>(t.time_since_epoch()).count();
    // C++ division truncates toward zero, so a time before the epoch leaves a negative remainder;
    // the fix-up moves it into 0..86399 and borrows a day. E.g. secs = -1 gives days 0 and rest
    // -1, which become days -1 and rest 86399, that is 23:59:59 of the day before.
    long long days = secs / 86400;
    long long rest = secs % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Days to a civil date (proleptic Gregorian), after H. Hinnant's algorithm.
    days += 719468;
    // Floor division by the 146097 days of a 400-year era, written with the subtraction because /
    // truncates negative days toward zero.
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long doe = days - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long d = doy - (153 * mp + 2) / 5 + 1;
    const long long m = mp < 10 ? mp + 3 : mp - 9;
    const long long y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    // Four-digit years need 20 characters plus the terminator; snprintf truncates rather than
    // overruns for wider years.
    char text[32];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", y, m, d,
                  rest / 3600, rest % 3600 / 60, rest % 60);
    return text;
}

// A path capture, whichever form the HTTP layer gives it in.
[[maybe_unused]] std::string text_of(const std::ssub_match& m) {
    // Only one overload matches the layer's capture type; maybe_unused keeps the other from
    // warning.
    return m.str();
}
[[maybe_unused]] std::string text_of(const std::string& s) {
    return s;
}

// The request's stop token (its caller went away), where the layer has one.
template <class Request> std::stop_token stop_of(const Request& req) {
    // Chosen at compile time: a request type with a stop member yields it, any other an empty
    // token whose stop is never requested.
    if constexpr (requires { req.stop; })
        return req.stop;
    else
        return {};
}

// The job's caller-gone token, where jobs carry one.
template <class Job> std::stop_token caller_of(const Job& job) {
    if constexpr (requires { job.caller_gone; })
        return job.caller_gone;
    else
        return {};
}

// The site's desks as the card operations see readers elsewhere.
class HubReaders : public RemoteReaders {
  public:
    explicit HubReaders(DeskHub& hub) : hub_(hub) {}
    // True for a desk reader of a known desk whether or not that desk is online; the hub's
    // encode_key and read_key answer an offline desk as unreachable.
    bool has(const std::string& name) const override { return hub_.is_desk_reader(name); }
    EncodeOutcome encode_key(const EncodeJob& job) override {
        return hub_.encode_key(job, caller_of(job));
    }
    ReadOutcome read_key(const ReadJob& job) override { return hub_.read_key(job, caller_of(job)); }
    std::vector<ReaderStatus> readers() const override {
        std::vector<ReaderStatus> out;
        for (const DeskReaderStatus& d : hub_.readers()) {
            ReaderStatus s;
            s.name = d.name;
            // Until its desk connects a reader's kind is unknown; rf only fills the field, and
            // kind_known says so.
            s.kind = d.kind.value_or(frontdesk::ReaderKind::rf);
            s.kind_known = d.kind.has_value();
            s.state = desk_state_name(d.state);
            s.queued = d.queued;
            s.desk = d.desk;
            // Left empty for a desk never heard from.
            if (d.last_seen) s.last_seen = utc_text(*d.last_seen);
            out.push_back(std::move(s));
        }
        return out;
    }

  private:
    DeskHub& hub_;
};

// Every desk route answers through this, so the status and body come from the RouteAnswer alone.
template <class Response> void answer(Response& res, const RouteAnswer& a) {
    HttpApi::send_json(res, a.status, a.body);
}

// The desk routes, registered whether or not this keycardd has desks (a
// keycardd without them answers 404). Open to the service's own token
// check: they take a desk's token only, and the client token opens none.
void add_desk_routes(HttpApi& http, DeskRoutes* routes) {
    // Built once and copied into each handler; used whenever routes is null.
    const RouteAnswer no_desks{
        404, {{"error", "this keycardd has no [[desk]] entries"}, {"result", nullptr}}};
    http.route(
        "POST", "/v1/desk/connect",
        [routes, no_desks](const auto& req, auto& res) {
            answer(res, routes ? routes->connect(req.get_header_value("Authorization"), req.body)
                               : no_desks);
        },
        true);
    http.route(
        "GET", "/v1/desk/jobs",
        [routes, no_desks](const auto& req, auto& res) {
            // stop_of hands the request's stop token to the poll, so a held poll ends when its
            // caller goes away.
            answer(res, routes ? routes->poll(req.get_header_value("Authorization"),
                                              req.get_header_value("X-Desk-Session"), stop_of(req))
                               : no_desks);
        },
        true);
    http.route(
        "POST", "/v1/desk/disconnect",
        [routes, no_desks](const auto& req, auto& res) {
            answer(res, routes ? routes->disconnect(req.get_header_value("Authorization"),
                                                    req.get_header_value("X-Desk-Session"))
                               : no_desks);
        },
        true);
    http.route(
        "POST", R"(/v1/desk/jobs/([0-9]+)/result)",
        [routes, no_desks](const auto& req, auto& res) {
            // The pattern admits only digits, but the id goes on as text; its conversion,
            // including overflow, is left to DeskRoutes::result.
            answer(res, routes ? routes->result(req.get_header_value("Authorization"),
                                                req.get_header_value("X-Desk-Session"),
                                                text_of(req.matches[1]), req.body)
                               : no_desks);
        },
        true);
}

class SiteModule : public Module {
  public:
    SiteModule(const ModuleContext& context, const SiteSettings& settings) : cards_(context.cards) {
        std::vector<DeskAccount> accounts;
        // Each desk's token comes from its token file, created there when absent; desks copy the
        // site's file.
        for (const auto& desk : settings.desks)
            accounts.push_back({desk.name, load_or_create_token(desk.token_file), desk.readers});
        // Desk readers the PMS's encoders name are listed (offline) before
        // their desks connect, as those of [[desk]] readers are.
        using PmsSettings = std::shared_ptr<const pmslink::Settings>;
        if (const auto* pms = context.config.extra_as<PmsSettings>("pms"))
            for (const auto& encoder : (*pms)->encoders) {
                std::string desk, reader;
                // An encoder reader not of the desk:reader form is skipped. One naming an unknown
                // desk adds nothing, and a reader already listed is not added twice.
                if (!split_desk_reader(encoder.reader, desk, reader)) continue;
                for (auto& account : accounts)
                    if (account.name == desk &&
                        std::find(account.readers.begin(), account.readers.end(), reader) ==
                            account.readers.end())
                        account.readers.push_back(reader);
            }
        HubOptions options;
        options.desk_offline = settings.desk_offline;
        options.card_wait = context.config.card_wait;
        options.queue_wait = context.config.queue_wait;
        options.queue_limit = context.config.queue_limit;
        // The hub is built before the routes and HubReaders that keep references to it. Members
        // are destroyed in reverse declaration order, so readers_ and routes_ go before hub_.
        hub_ = std::make_unique<DeskHub>(std::move(accounts), context.journal, options);
        routes_ = std::make_unique<DeskRoutes>(*hub_);
        readers_ = std::make_unique<HubReaders>(*hub_);
        // From here the card operations send desk readers' jobs to the hub; the destructor clears
        // this before the members are destroyed.
        cards_.set_remote(readers_.get());
        add_desk_routes(context.http, routes_.get());
    }
    ~SiteModule() override { cards_.set_remote(nullptr); }

    // Held polls end and waiting jobs are refused, so the service stops in
    // seconds while desks are connected.
    void stop() override { hub_->stop(); }

  private:
    CardOperations& cards_;
    std::unique_ptr<DeskHub> hub_;
    std::unique_ptr<DeskRoutes> routes_;
    std::unique_ptr<HubReaders> readers_;
};

// A desk's token is the site's copy; a desk never makes one up.
std::string desk_token(const std::filesystem::path& file) {
    std::error_code ec;
    // exists with an error code returns false when it fails, so an unreadable path also throws
    // rather than a new token being made.
    if (!std::filesystem::exists(file, ec))
        throw TokenError("the token file " + file.string() +
                         " is missing: copy it from the site's token file of this desk");
    return load_or_create_token(file);
}

class DeskModule : public Module {
  public:
    // link_ takes client_ by reference and is declared after it, so client_ is built first.
    DeskModule(const ModuleContext& context, const DeskSettings& settings)
        : client_({settings.host, settings.port, settings.https, settings.ca_file}),
          link_(client_, settings.desk, desk_token(settings.token_file)),
          outbox_(context.config.journal), site_(settings.url) {
        AgentOptions options;
        for (const auto& r : context.config.readers)
            options.readers.push_back({r.name, r.kind});
        CardOperations& cards = context.cards;
        // Jobs are attributed to the site's host with the job id, e.g. host hq and job 42 give
        // "site hq job 42".
        const std::string from = "site " + settings.host;
        agent_ = std::make_unique<DeskAgent>(
            link_, outbox_,
            [&cards, from](const DeskJob& job) {
                // A job the site handed out runs to its end: nobody withdraws it here.
                const Client client{from + " job " + std::to_string(job.id), job.workstation};
                // job.write chooses encoding over reading; caller_gone is an empty token in both.
                if (job.write)
                    return to_result(cards.encode_key({.reader = job.reader,
                                                       .card = job.card,
                                                       .key = job.key,
                                                       .verify = job.verify,
                                                       .client = client,
                                                       .operation = job.operation,
                                                       .room_number = job.room_number,
                                                       .reservation = job.reservation,
                                                       .caller_gone = {}}));
                return to_result(cards.read_key({.reader = job.reader,
                                                 .card = job.card,
                                                 .client = client,
                                                 .operation = job.operation,
                                                 .caller_gone = {}}));
            },
            options);
    }

    // Polling begins only when the service starts its modules, not at construction.
    void start(int) override { agent_->start(); }
    // Jobs under way end when the readers stop, right after this.
    void stop() override { agent_->stop_taking(); }

  private:
    SiteClient client_;
    HttpSiteLink link_;
    DeskOutbox outbox_;
    std::string site_;
    std::unique_ptr<DeskAgent> agent_;
};

} // namespace

Extension site_extension() {
    Extension e;
    e.config_keys = site_config_keys();
    e.create = [](const ModuleContext& context) -> std::unique_ptr<Module> {
        // When both site and desk settings exist the site wins; its constructor registers the
        // routes with a hub.
        if (const auto site = site_settings(context.config))
            return std::make_unique<SiteModule>(context, *site);
        // A keycardd that is not a site still answers the desk routes, with 404.
        add_desk_routes(context.http, nullptr);
        if (const DeskSettings* desk = desk_settings(context.config))
            return std::make_unique<DeskModule>(context, *desk);
        // Neither a site nor a desk is configured, so no module is created.
        return nullptr;
    };
    return e;
}

} // namespace keycardd
