/*
 * Serves the keycardd HTTP API under /v1 as a Module. api_extension hands out a factory, and each
 * ApiRoutes it builds registers every route on the context's HttpApi in its constructor. Handlers
 * parse the request, call the card service (readers, encode_key, read_key, cancel_wait) or the
 * journal, and answer in JSON. Operation outcomes pass through send_outcome, which uses
 * http_status to turn an OpStatus into a status code. Bad input leaves a handler as a RequestError
 * carrying a status and a message.
 */
#include "api_routes.h"

#include <nlohmann/json.hpp>

#include "frontdesk.h"
#include "http_api.h"
#include "journal.h"
#include "key_request.h"
#include "operations.h"
#include "operators/module.h"
#include "operators/rights.h"

namespace keycardd {

using nlohmann::json;

namespace {

// `write` changes only the success code: an ok write answers 201 and an ok read 200. The bench
// counts a POST /v1/keys as done only on 201, so changing this breaks it.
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
    case OpStatus::withdrawn: // answered to no one
        return 503;
    }
    // Reached for any status value the switch does not name.
    return 500;
}

// An empty optional becomes JSON null, so absent numbers are never sent as 0.
json nullable(const std::optional<int>& v) {
    return v ? json(*v) : json(nullptr);
}
// An empty string is sent as null, so an empty value and a missing one look the same to the
// client.
json nullable_text(const std::string& v) {
    return v.empty() ? json(nullptr) : json(v);
}

// The client of a request; a malformed X-Workstation header is a 400.
Client client_of(const HttpApi& http, const http::Request& req) {
    // Without a principal the operator name is empty, and the journal later shows it as null.
    const auto who = http.principal(req);
    Client c{req.remote_addr, req.get_header_value("X-Workstation"), who ? who->name : ""};
    // The length is checked before the characters, so an overlong header gets the length message
    // even if it also holds control bytes.
    if (c.workstation.size() > kMaxWorkstationLength)
        throw RequestError(kBadRequest, "X-Workstation is longer than " +
                                            std::to_string(kMaxWorkstationLength) + " characters");
    // Only bytes 0x20 to 0x7E pass, which also keeps CR, LF and non-ASCII bytes out of the
    // journal; an empty value passes both checks.
    for (char ch : c.workstation)
        if (ch < 0x20 || ch > 0x7E)
            throw RequestError(kBadRequest, "X-Workstation holds a character that is not "
                                            "printable ASCII");
    return c;
}

// id, time, client, reader, operation, card and outcome are always present; every other member is
// null when empty or unset.
json entry_json(const JournalEntry& e) {
    return {{"id", e.id},
            {"time", e.time},
            {"operator", nullable_text(e.operator_name)},
            {"client", e.client},
            {"workstation", nullable_text(e.workstation)},
            {"user", nullable_text(e.user)},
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
            {"verified", e.verified ? json(*e.verified) : json(nullptr)},
            {"room_number", nullable_text(e.room_number)},
            {"reservation", nullable_text(e.reservation)}};
}

// Sends an operation's outcome. Success: the members every outcome has
// (result, meaning, record, card_uid, journal_id) and `extra`. Failure: the
// error shape with those of them that are known, and `extra`.
template <class Outcome>
void send_outcome(http::Response& res, const Outcome& out, bool write, const json& extra) {
    // The status is worked out before the branch, so a not_verified write still gets 409 through
    // the error path.
    const int status = http_status(out.status, write);
    if (out.status == OpStatus::ok) {
        // `*out.result` is dereferenced, so an ok outcome must carry a result.
        json body = {{"result", *out.result},
                     {"meaning", out.meaning},
                     {"record", out.record},
                     {"card_uid", out.card_uid},
                     {"journal_id", out.journal_id}};
        // update lets `extra` replace a member of the same name.
        body.update(extra);
        HttpApi::send_json(res, status, body);
        return;
    }
    // Only members the outcome actually knows are added; journal_id 0 counts as no journal entry.
    json members = json::object();
    if (out.journal_id != 0) members["journal_id"] = out.journal_id;
    if (!out.meaning.empty()) members["meaning"] = out.meaning;
    if (!out.card_uid.empty()) members["card_uid"] = out.card_uid;
    if (!out.record.empty()) members["record"] = out.record;
    members.update(extra);
    // The result is passed as it is, possibly empty, next to the message.
    HttpApi::send_error(res, status, out.message, out.result, members);
}

// Route handlers capture `this`, so an ApiRoutes must outlive the HttpApi routes it registered.
class ApiRoutes : public Module {
  public:
    explicit ApiRoutes(const ModuleContext& context) : context_(context) {
        add_routes(context.http);
    }

  private:
    void add_routes(HttpApi& http);

    // Handlers reach config, cards, journal and http through this copy of the context.
    ModuleContext context_;
};

void ApiRoutes::add_routes(HttpApi& http) {
    http.route(
        "GET", "/v1/health",
        [this](const http::Request&, http::Response& res) {
            // While stopping, the answer is still 200, with status "stopping"; readers is the
            // configured count, not the number that can be reached.
            HttpApi::send_json(res, 200,
                               {{"status", context_.stopping() ? "stopping" : "ok"},
                                {"version", frontdesk::version()},
                                {"readers", context_.config.readers.size()}});
        },
        true);

    http.route("GET", "/v1/readers", [this](const http::Request& req, http::Response& res) {
        check_query(req.params, {});
        json list = json::array();
        for (const ReaderStatus& s : context_.cards.readers()) {
            json r = {{"name", s.name},
                      {"kind", s.kind_known ? json(reader_kind_name(s.kind)) : json(nullptr)},
                      {"state", s.state},
                      {"queued", s.queued}};
            // The serial port is shown only for an RF reader with no desk.
            if (s.kind == frontdesk::ReaderKind::rf && s.desk.empty()) r["port"] = s.port;
            if (!s.desk.empty()) {
                r["desk"] = s.desk;
                // last_seen is only present for desk readers, and it is null until one has been
                // seen.
                r["last_seen"] = s.last_seen.empty() ? json(nullptr) : json(s.last_seen);
            }
            json cards = json::array();
            // A card is listed when it holds a key and its RF nature matches the reader's kind; a
            // reader of unknown kind lists none.
            for (frontdesk::Card c : frontdesk::kCards)
                if (s.kind_known && frontdesk::holds_key(c) &&
                    frontdesk::is_rf_card(c) == (s.kind == frontdesk::ReaderKind::rf))
                    cards.push_back(frontdesk::card_name(c));
            r["cards"] = cards;
            if (!s.last_error.empty()) r["error"] = s.last_error;
            list.push_back(r);
        }
        HttpApi::send_json(res, 200, {{"readers", list}});
    });

    // The body is JSON whatever its declared type (curl -d says form data:
    // the server's form parsing must not be taken for a query).
    http.route("POST", "/v1/keys", [this](const http::Request& req, http::Response& res) {
        // The client is read first, so a bad X-Workstation gives 400 before the body is parsed.
        const Client client = client_of(context_.http, req);
        // The body is checked against the current minute and the room map.
        EncodeBody body =
            parse_encode_body(req.body, frontdesk::current_minute(), context_.config.rooms);
        // A role limited in card types is refused before the card is touched.
        const auto who = context_.http.principal(req);
        // A request with no principal is judged as a clerk.
        const Decision may =
            check_right(who ? who->role : Role::clerk, Operation::encode_key, body.key.card_type,
                        access_settings(context_.config).clerk_card_types);
        if (!may.allowed) {
            // The refusal is journaled with the room but with empty validity and record, since no
            // card was touched.
            JournalStart refused{.client = client.address,
                                 .workstation = client.workstation,
                                 .reader = body.reader,
                                 .operation = "write-key",
                                 .card = frontdesk::card_name(body.card),
                                 .room = body.key.room,
                                 .valid_from = {},
                                 .valid_to = {},
                                 .record = {},
                                 .room_number = body.room_number,
                                 .reservation = {},
                                 .operator_name = client.operator_name};
            // Journal failure is swallowed so the client still gets the 403.
            try {
                context_.journal.note("refused", refused, may.refusal);
            } catch (const JournalError&) {
                // The refusal stands whether or not it could be journaled.
            }
            // The fields array names key.card_type, so a form can mark the field that was refused.
            HttpApi::send_error(
                res, 403, may.refusal, std::nullopt,
                {{"fields", json::array({{{"field", "key.card_type"}, {"error", may.refusal}}})}});
            return;
        }
        const EncodeJob job{.reader = body.reader,
                            .card = body.card,
                            .key = body.key,
                            .verify = body.verify,
                            .client = client,
                            .operation = "write-key",
                            .room_number = body.room_number,
                            .reservation = {},
                            .caller_gone = req.stop};
        const EncodeOutcome out = context_.cards.encode_key(job);
        // not_verified means the card was written but the read-back did not match. The 409 answer
        // therefore still carries verified and room_number.
        const bool written = out.status == OpStatus::ok || out.status == OpStatus::not_verified;
        send_outcome(res, out, true,
                     written ? json{{"verified", out.verified},
                                    {"room_number", nullable_text(body.room_number)}}
                             : json::object());
    });

    http.route("GET", R"(/v1/readers/([^/]+)/key)",
               [this](const http::Request& req, http::Response& res) {
                   // The card parameter is parsed before client_of runs inside the job's
                   // initializer, so a bad card is reported ahead of a bad X-Workstation.
                   const frontdesk::Card card = parse_card_param(req.params);
                   const ReadJob job{.reader = req.matches.at(1),
                                     .card = card,
                                     .client = client_of(context_.http, req),
                                     .operation = "read-key",
                                     .caller_gone = req.stop};
                   const ReadOutcome out = context_.cards.read_key(job);
                   // On success the key member is null when the outcome holds no key.
                   send_outcome(res, out, false,
                                out.status == OpStatus::ok
                                    ? json{{"key", out.key ? key_to_json(*out.key) : json(nullptr)},
                                           {"room_number", nullable_text(out.room_number)}}
                                    : json::object());
               });

    // Where a room of the hotel lies, by the service's room map: the page
    // shows the area, floor and room byte a room number stands for.
    http.route(
        "GET", R"(/v1/rooms/([^/]+))", [this](const http::Request& req, http::Response& res) {
            // The room number is taken from the path, and check_query receives no parameter names.
            check_query(req.params, {});
            const std::string number = req.matches.at(1);
            const frontdesk::RoomMap& rooms = context_.config.rooms;
            const auto place = rooms.find(number);
            if (!place) {
                // dump() quotes and escapes the number, so a path segment such as a"b appears as
                // "a\"b" in the message.
                const std::string message =
                    "room_number " + json(number).dump() + " is not a room of the " +
                    (rooms.from_file() ? "rooms file" : "hotel's rule (floor and room, as 1205)");
                // The answer is 422, and the message also names the room_number field.
                throw RequestError(kUnprocessable, message, {{"room_number", message}});
            }
            HttpApi::send_json(res, 200,
                               {{"room_number", number},
                                {"area", place->area},
                                {"floor", place->floor},
                                {"room", place->room}});
        });

    // Cancels a wait for a card (a clerk's Cancel): the request waiting is
    // answered as cancelled and its card is not touched.
    http.route("POST", R"(/v1/readers/([^/]+)/cancel)",
               [this](const http::Request& req, http::Response& res) {
                   const std::string name = req.matches.at(1);
                   // An empty optional means no reader by that name; otherwise its value is sent
                   // back as "cancelled".
                   const auto cancelled = context_.cards.cancel_wait(name);
                   if (!cancelled) {
                       HttpApi::send_error(res, 404, "there is no reader named \"" + name + "\"");
                       return;
                   }
                   HttpApi::send_json(res, 200, {{"cancelled", *cancelled}});
               });

    http.route("GET", "/v1/journal", [this](const http::Request& req, http::Response& res) {
        const JournalQuery q = parse_journal_query(req.params);
        std::vector<JournalEntry> rows;
        // A journal read error becomes 503, with the journal's own text added.
        try {
            rows = context_.journal.entries(JournalFilter{.room = q.room,
                                                          .room_number = q.room_number,
                                                          .card_uid = q.card_uid,
                                                          .operator_name = q.operator_name,
                                                          .from = q.from,
                                                          .to = q.to,
                                                          .before = q.before,
                                                          .limit = q.limit});
        } catch (const JournalError& e) {
            HttpApi::send_error(res, 503, std::string("the journal cannot be read: ") + e.what());
            return;
        }
        json list = json::array();
        // Each row goes through entry_json, so empty text fields are sent as null.
        for (const auto& e : rows)
            list.push_back(entry_json(e));
        HttpApi::send_json(res, 200, {{"entries", list}});
    });
}

} // namespace

// The first member of the Extension is left empty; the second builds one ApiRoutes per context,
// and that registers its routes.
Extension api_extension() {
    return {{}, [](const ModuleContext& context) { return std::make_unique<ApiRoutes>(context); }};
}

} // namespace keycardd
