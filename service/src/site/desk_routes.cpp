/*
 * Turns desk requests into calls on DeskHub, and the hub's answers into HTTP statuses and JSON
 * bodies. Every route first maps the bearer token to a desk name through the hub and answers 401
 * when no desk matches. Connect checks the body strictly before the hub sees it, and result checks
 * the job number the same way. The hub's faults come back as DeskAnswer values, which status_of
 * maps to statuses, and a journal write failure during a report becomes 503.
 */
#include "desk_routes.h"

#include <cctype>

#include "journal.h"
#include "key_request.h"
#include "settings.h"

namespace keycardd::site {

using nlohmann::json;

namespace {

// The error shape: the sentence goes under "error", with a null "result".
RouteAnswer error(int status, const std::string& sentence) {
    return {status, {{"error", sentence}, {"result", nullptr}}};
}

// in_use and no_session both answer 409, meaning the desk must connect again. not_yours answers
// 404, the same as a job that does not exist. 500 is reached only for a value outside the enum.
int status_of(DeskAnswer answer) {
    switch (answer) {
    case DeskAnswer::ok:
        return 200;
    case DeskAnswer::in_use:
    case DeskAnswer::no_session:
        return 409;
    case DeskAnswer::not_yours:
        return 404;
    case DeskAnswer::stopping:
        return 503;
    }
    return 500;
}

// Built once and returned for every token that names no desk.
const RouteAnswer kNotADesk = error(401, "this route needs a desk's token");

} // namespace

// The scheme is matched against lowercase "bearer " in any case, and the rest is returned
// untrimmed. For example, "BEARER abc" gives "abc", while "Bearer " alone or "Basic abc" gives "".
// An empty result never names a desk, because desk_of_token refuses empty tokens.
std::string_view bearer_token(std::string_view authorization) {
    constexpr std::string_view scheme = "bearer ";
    if (authorization.size() <= scheme.size()) return {};
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(authorization[i])) != scheme[i]) return {};
    return authorization.substr(scheme.size());
}

RouteAnswer DeskRoutes::connect(std::string_view authorization, const std::string& body) {
    const auto desk = hub_.desk_of_token(bearer_token(authorization));
    if (!desk) return kNotADesk;
    std::vector<DeskReader> readers;
    try {
        const json doc = json::parse(body);
        if (!doc.is_object()) return error(400, "the body must be a JSON object");
        // Members other than desk and readers are refused, not ignored.
        for (const auto& [key, value] : doc.items())
            if (key != "desk" && key != "readers")
                return error(400, key + " is not a member of a desk's connection");
        // A desk that names itself must be the desk whose token it holds.
        if (doc.contains("desk") && doc["desk"] != *desk)
            return error(401, "the token is not the named desk's");
        if (!doc.contains("readers") || !doc["readers"].is_array())
            return error(400, "readers must be a list of {name, kind}");
        // More than kMaxDeskReaders readers are refused before any of them is checked, so the
        // duplicate search below runs over at most 16 entries.
        if (doc["readers"].size() > kMaxDeskReaders)
            return error(400,
                         "a desk reports at most " + std::to_string(kMaxDeskReaders) + " readers");
        for (const auto& r : doc["readers"]) {
            if (!r.is_object() || !r.contains("name") || !r["name"].is_string() ||
                !r.contains("kind") || !r["kind"].is_string())
                return error(400, "each reader must be {\"name\": ..., \"kind\": ...}");
            const std::string name = r["name"].get<std::string>();
            const std::string kind = r["kind"].get<std::string>();
            if (!valid_name(name))
                return error(400, "reader name \"" + name +
                                      "\" must be 1 to 32 letters, digits, '-' or '_'");
            if (kind != "rf" && kind != "contact")
                return error(400, "kind must be \"rf\" or \"contact\", not \"" + kind + "\"");
            // A name listed twice is refused, so each name names one reader of the desk.
            for (const auto& seen : readers)
                if (seen.name == name) return error(400, "reader " + name + " is listed twice");
            readers.push_back(
                {name, kind == "rf" ? frontdesk::ReaderKind::rf : frontdesk::ReaderKind::contact});
        }
    } catch (const json::exception&) {
        // Catches parse errors and the library's type errors alike, so any malformed body answers
        // 400.
        return error(400, "the body is not valid JSON");
    }
    // Only a fully checked list reaches the hub. The hub answers in_use while another connection
    // of the same desk is still heard from.
    const Connected c = hub_.connect(*desk, std::move(readers));
    if (c.answer != DeskAnswer::ok) return error(status_of(c.answer), c.message);
    // poll_ms tells the desk how long a poll is held, and offline_ms how long it may stay silent
    // before the site counts it offline.
    return {200,
            {{"session", c.session},
             {"poll_ms", hub_.poll_hold().count()},
             {"offline_ms", hub_.desk_offline().count()}}};
}

RouteAnswer DeskRoutes::poll(std::string_view authorization, const std::string& session,
                             std::stop_token stop) {
    const auto desk = hub_.desk_of_token(bearer_token(authorization));
    if (!desk) return kNotADesk;
    // The stop token is passed on so that a request cut short ends the hold early.
    const Polled p = hub_.poll(*desk, session, std::move(stop));
    if (p.answer != DeskAnswer::ok) return error(status_of(p.answer), p.message);
    // A hold that ended without a job, or was stopped, answers 200 with a null job.
    if (!p.job) return {200, {{"job", nullptr}}};
    return {200, {{"job", job_to_json(*p.job)}}};
}

RouteAnswer DeskRoutes::disconnect(std::string_view authorization, const std::string& session) {
    const auto desk = hub_.desk_of_token(bearer_token(authorization));
    if (!desk) return kNotADesk;
    const DeskAnswer a = hub_.disconnect(*desk, session);
    if (a != DeskAnswer::ok)
        return error(status_of(a), "this connection of desk " + *desk + " is not the live one");
    return {200, {{"disconnected", true}}};
}

RouteAnswer DeskRoutes::result(std::string_view authorization, const std::string& session,
                               const std::string& id_text, const std::string& body) {
    const auto desk = hub_.desk_of_token(bearer_token(authorization));
    if (!desk) return kNotADesk;
    // At most 18 digits keeps stoll inside int64, because 999999999999999999 is below 2^63. Text
    // that is not plain digits is answered as an unknown job, 404.
    if (id_text.empty() || id_text.size() > 18 ||
        id_text.find_first_not_of("0123456789") != std::string::npos)
        return error(404, "there is no job " + id_text);
    const std::int64_t id = std::stoll(id_text);
    DeskResult result;
    try {
        // result_from_json throws RequestError for well-formed JSON that is not a valid result,
        // and that also answers 400.
        result = result_from_json(json::parse(body));
    } catch (const json::exception&) {
        return error(400, "the body is not valid JSON");
    } catch (const RequestError& e) {
        return error(400, e.what());
    }
    try {
        // A result for a row that was left unknown is still taken, and the answer says late true.
        const Reported r = hub_.report(*desk, session, id, result);
        if (r.answer != DeskAnswer::ok) return error(status_of(r.answer), r.message);
        return {200, {{"late", r.late}}};
    } catch (const JournalError& e) {
        // The hub has not marked the job done when this write fails, so the desk can send the
        // result again later.
        return error(503, std::string("the site's journal cannot be written: ") + e.what());
    }
}

} // namespace keycardd::site
