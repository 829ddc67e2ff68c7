/*
 * Turns request bodies and query parameters into checked values, throwing RequestError on any
 * fault. key_from_json makes two passes: it first checks every member's name and JSON type and
 * stops with a 400 on the first fault. It then reads each value, gathering faults per field along
 * with the room-number faults and the frontdesk::check errors, and throws them all as one 422.
 * parse_encode_body validates its own members and holds back a key's 422 until the card name is
 * judged, so a bad card and a bad key are reported together. The query parsers reject unknown or
 * repeated names before reading any value.
 */
#include "key_request.h"

#include "http/strict_json.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <tuple>

#include "operators/admin.h"

namespace keycardd {

using nlohmann::json;

namespace {

// Names a value's JSON type for messages; signed and unsigned integers both fall to the default "a
// number".
const char* json_type(const json& v) {
    switch (v.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return "a boolean";
    case json::value_t::string:
        return "a string";
    case json::value_t::array:
        return "an array";
    case json::value_t::object:
        return "an object";
    case json::value_t::number_float:
        return "a fractional number";
    default:
        return "a number";
    }
}

// A 400 with no field list; [[noreturn]] lets callers use it as a one-line guard.
[[noreturn]] void bad(const std::string& message) {
    throw RequestError(kBadRequest, message);
}

using frontdesk::KeyField;

// The key's member that stands for area, floor and room.
constexpr const char* kRoomNumber = "room_number";

// The key's members in JSON, in record order: the layer's field names, and
// whether the member is a text (else an integer).
struct Member {
    // The member's name in JSON comes from key_field_name(field).
    KeyField field;
    // True: the JSON value must be a string; false: it must be an integer.
    bool text;
};
// The second pass of key_from_json walks this array, so its order is the order in which the values
// are read.
constexpr Member kMembers[] = {
    {KeyField::card_type, false},   {KeyField::hotel, true},      {KeyField::area, false},
    {KeyField::floor, false},       {KeyField::room, false},      {KeyField::card_serial, false},
    {KeyField::floor_count, false}, {KeyField::valid_from, true}, {KeyField::valid_to, true},
    {KeyField::time_from, true},    {KeyField::time_to, true},
};

// Every non-text member of kMembers has a case here; any other field would fall to floor_count.
int& byte_member(frontdesk::Key& key, KeyField field) {
    switch (field) {
    case KeyField::card_type:
        return key.card_type;
    case KeyField::area:
        return key.area;
    case KeyField::floor:
        return key.floor;
    case KeyField::room:
        return key.room;
    case KeyField::card_serial:
        return key.card_serial;
    default:
        return key.floor_count;
    }
}

} // namespace

// Joins the key-holding card names; with three, i = 1 adds ", " and i = 2 (the last) adds " or ",
// giving "a, b or c". One card gives its name alone, and none gives "".
std::string key_card_names() {
    std::vector<std::string> names;
    for (frontdesk::Card c : frontdesk::kCards)
        if (frontdesk::holds_key(c)) names.push_back(frontdesk::card_name(c));
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    return text;
}

namespace {

// The card kind named `name` when it holds keys.
std::optional<frontdesk::Card> key_card(const std::string& name) {
    // A name that parses but names a card that holds no key is treated like an unknown name.
    const auto card = frontdesk::parse_card(name);
    if (card && frontdesk::holds_key(*card)) return card;
    return std::nullopt;
}

std::string card_fault(const std::string& name) {
    return "card must be " + key_card_names() + ", not \"" + name + "\"";
}

} // namespace

// Dates go out through to_iso and times of day through to_text, the forms that key_from_json
// parses back.
json key_to_json(const frontdesk::Key& key) {
    return {{"card_type", key.card_type},
            {"hotel", key.hotel},
            {"area", key.area},
            {"floor", key.floor},
            {"room", key.room},
            {"card_serial", key.card_serial},
            {"floor_count", key.floor_count},
            {"valid_from", frontdesk::to_iso(key.valid_from)},
            {"valid_to", frontdesk::to_iso(key.valid_to)},
            {"time_from", frontdesk::to_text(key.time_from)},
            {"time_to", frontdesk::to_text(key.time_to)}};
}

frontdesk::Key key_from_json(const json& key, const frontdesk::DateTime& now,
                             const frontdesk::RoomMap& rooms, std::string* room_number) {
    // A non-object is a 400 before any member is looked at.
    if (!key.is_object()) bad("key must be an object, not " + std::string(json_type(key)));
    // Types and names first (400): nothing of the values is looked at before
    // the request is well-formed.
    for (const auto& [name, value] : key.items()) {
        // room_number is only type-checked in this pass; its value is placed after the other
        // members are read.
        if (name == kRoomNumber) {
            if (!value.is_string())
                bad("key.room_number must be a string, not " + std::string(json_type(value)));
            continue;
        }
        const Member* member = nullptr;
        for (const Member& m : kMembers)
            if (name == frontdesk::key_field_name(m.field)) member = &m;
        // Any name that is neither room_number nor a name in kMembers is a 400.
        if (member == nullptr) bad("key." + name + " is not a member of a key");
        if (member->text && !value.is_string())
            bad("key." + name + " must be a string, not " + json_type(value));
        // is_number_integer accepts signed and unsigned integers; 1.5 fails here as "a fractional
        // number".
        if (!member->text && !value.is_number_integer())
            bad("key." + name + " must be an integer, not " + json_type(value));
    }
    // Members the request leaves out keep Key's initial values; valid_from starts at now, so
    // leaving it out means "from now".
    frontdesk::Key k;
    k.valid_from = now;
    // Faults by field: the layer's check names each field once, in record order.
    std::map<KeyField, std::string> faults;
    // emplace keeps the first sentence per field, so a parse fault recorded here wins over a later
    // check error on the same field.
    auto fault = [&](KeyField field, const std::string& sentence) {
        faults.emplace(field, "key." + std::string(frontdesk::key_field_name(field)) + sentence);
    };
    for (const Member& m : kMembers) {
        const char* name = frontdesk::key_field_name(m.field);
        // A member that is absent is skipped and keeps the value set above.
        if (!key.contains(name)) continue;
        const json& v = key.at(name);
        switch (m.field) {
        case KeyField::hotel:
            k.hotel = v.get<std::string>();
            break;
        case KeyField::valid_from:
        case KeyField::valid_to:
            // A text that does not parse leaves the field at its earlier value and records the
            // fault; v.dump() quotes the text as JSON in the message.
            if (auto t = frontdesk::parse_iso_date_time(v.get<std::string>()))
                (m.field == KeyField::valid_from ? k.valid_from : k.valid_to) = *t;
            else
                fault(m.field, " must be a date and time \"YYYY-MM-DDTHH:MM\" in the years "
                               "2000 to 2099, not " +
                                   v.dump());
            break;
        case KeyField::time_from:
        case KeyField::time_to:
            if (auto t = frontdesk::parse_iso_time_of_day(v.get<std::string>()))
                (m.field == KeyField::time_from ? k.time_from : k.time_to) = *t;
            else
                fault(m.field,
                      " must be a time of day \"HH:MM\" (00:00 to 23:59), not " + v.dump());
            break;
        // An unsigned value is capped at INT_MAX and a signed one clamped to int's range, so
        // 5000000000 becomes 2147483647 and -5000000000 becomes INT_MIN.
        default:
            // An integer beyond int is out of any byte's range: the layer
            // judges the nearest int.
            if (v.is_number_unsigned())
                byte_member(k, m.field) =
                    static_cast<int>(std::min<std::uint64_t>(v.get<std::uint64_t>(), INT_MAX));
            else
                byte_member(k, m.field) = static_cast<int>(
                    std::clamp<std::int64_t>(v.get<std::int64_t>(), INT_MIN, INT_MAX));
            break;
        }
    }
    // The hotel's room number places the key; it comes before the bytes it
    // stands for in every list of faults.
    std::vector<FieldFault> room_faults;
    // room_number either places the key through the room map or conflicts with explicit area,
    // floor or room bytes.
    if (key.contains(kRoomNumber)) {
        const std::string number = key.at(kRoomNumber).get<std::string>();
        std::vector<std::string> beside;
        for (const char* name : {"area", "floor", "room"})
            if (key.contains(name)) beside.push_back(std::string("key.") + name);
        // With floor and room given beside room_number, the names join as "key.floor and
        // key.room"; the same sentence is attached to room_number and to each of those members.
        if (!beside.empty()) {
            std::string names;
            for (std::size_t i = 0; i < beside.size(); ++i)
                names += (i == 0 ? "" : i + 1 == beside.size() ? " and " : ", ") + beside[i];
            const std::string sentence = "key.room_number and " + names +
                                         " both place the key: give the room number or the "
                                         "bytes, not both";
            room_faults.push_back({"key.room_number", sentence});
            for (const auto& member : beside)
                room_faults.push_back({member, sentence});
        } else if (const auto place = rooms.find(number)) {
            k.area = place->area;
            k.floor = place->floor;
            k.room = place->room;
            if (room_number) *room_number = number;
        } else {
            // The sentence depends on whether the map came from a rooms file or from the hotel's
            // numbering rule.
            room_faults.push_back(
                {"key.room_number", "key.room_number " + json(number).dump() + " is " +
                                        (rooms.from_file() ? "not a room of the rooms file"
                                                           : "not a room of the hotel's rule "
                                                             "(floor and room, as 1205)")});
        }
    }
    // A missing valid_to is a 422 here, not a 400, so it is reported along with the other value
    // faults.
    if (!key.contains("valid_to")) fault(KeyField::valid_to, " is required");
    // A clock that always answers now, so check judges the key as of the request's time.
    const frontdesk::Clock clock = [now] { return frontdesk::LocalTime{now, 0}; };
    // check runs on k even when fields already failed to parse; emplace keeps the earlier sentence
    // for such a field.
    for (const frontdesk::KeyError& e : frontdesk::check(k, clock))
        faults.emplace(e.field(), "key." + std::string(e.what()));
    // Room faults come first, then field faults ordered by KeyField; the list is non-empty here,
    // so front() is valid.
    if (!faults.empty() || !room_faults.empty()) {
        std::vector<FieldFault> fields = room_faults;
        for (const auto& [field, sentence] : faults)
            fields.push_back({"key." + std::string(frontdesk::key_field_name(field)), sentence});
        std::string message = fields.front().message;
        throw RequestError(kUnprocessable, message, std::move(fields));
    }
    // When the request gave no room number, the number is looked up from the key's place; it stays
    // "" when the map knows none.
    if (room_number && room_number->empty())
        *room_number = rooms.room_number(frontdesk::place_of(k)).value_or("");
    return k;
}

EncodeBody parse_encode_body(const std::string& body, const frontdesk::DateTime& now,
                             const frontdesk::RoomMap& rooms) {
    json doc;
    try {
        // Malformed JSON becomes a 400 carrying the parser's message.
        doc = http::parse_strict_json(body);
    } catch (const http::JsonError& e) {
        bad(e.what());
    }
    if (!doc.is_object()) bad("the body must be a JSON object, not " + std::string(json_type(doc)));
    // Each member's type is checked before required members are sought, so a wrongly typed member
    // is reported ahead of a missing one.
    for (const auto& [name, value] : doc.items()) {
        if (name == "reader" || name == "card") {
            if (!value.is_string()) bad(name + " must be a string, not " + json_type(value));
        } else if (name == "verify") {
            if (!value.is_boolean()) bad("verify must be true or false, not " + value.dump());
        } else if (name == "key") {
            if (!value.is_object())
                bad("key must be an object, not " + std::string(json_type(value)));
        } else {
            bad(name + " is not a member of a key request (reader, card, key, verify)");
        }
    }
    for (const char* required : {"reader", "card", "key"})
        if (!doc.contains(required)) bad(std::string(required) + " is required");
    EncodeBody out;
    out.reader = doc.at("reader").get<std::string>();
    // verify defaults to true when absent.
    out.verify = doc.value("verify", true);
    // The key's own type checks come before any value is judged.
    std::optional<RequestError> key_fault;
    // The key's 400s propagate at once; a 422 is held so that a bad card name can be reported with
    // it.
    try {
        out.key = key_from_json(doc.at("key"), now, rooms, &out.room_number);
    } catch (const RequestError& e) {
        if (e.status() == kBadRequest) throw;
        key_fault = e;
    }
    const std::string card = doc.at("card").get<std::string>();
    const auto kind = key_card(card);
    // A bad card comes first, followed by the key's field faults, in one 422 whose message is the
    // card's sentence.
    if (!kind) {
        std::vector<FieldFault> faults{{"card", card_fault(card)}};
        if (key_fault)
            faults.insert(faults.end(), key_fault->fields().begin(), key_fault->fields().end());
        throw RequestError(kUnprocessable, faults.front().message, faults);
    }
    // The card is good, so the key's own 422 is thrown unchanged.
    if (key_fault) throw *key_fault;
    out.card = *kind;
    return out;
}

void check_query(const std::multimap<std::string, std::string>& params,
                 const std::vector<std::string>& allowed) {
    // A multimap iterates sorted by name, so the first bad name reported is the first in that
    // order, not in the URL; a repeated name is caught at its first entry.
    for (const auto& [name, value] : params) {
        bool known = false;
        for (const auto& a : allowed)
            known = known || name == a;
        if (!known) bad("the query parameter " + name + " is not known here");
        if (params.count(name) > 1) bad("the query parameter " + name + " is given twice");
    }
}

frontdesk::Card parse_card_param(const std::multimap<std::string, std::string>& params) {
    check_query(params, {"card"});
    auto it = params.find("card");
    // A missing card is a 400; an unknown card name is a 422 naming the card field.
    if (it == params.end()) bad("the query needs card, one of " + key_card_names());
    if (auto kind = key_card(it->second)) return *kind;
    const std::string message = card_fault(it->second);
    throw RequestError(kUnprocessable, message, {{"card", message}});
}

JournalQuery parse_journal_query(const std::multimap<std::string, std::string>& params) {
    check_query(params,
                {"limit", "before", "room", "room_number", "card_uid", "operator", "from", "to"});
    JournalQuery q;
    // Only digits, 1 to 18 of them, so stoll cannot overflow; "-5" or "" is a 400 rather than a
    // negative number.
    auto number = [](const std::string& name, const std::string& text) {
        if (text.empty() || text.size() > 18 ||
            text.find_first_not_of("0123456789") != std::string::npos)
            bad(name + " must be a whole number, not \"" + text + "\"");
        return std::stoll(text);
    };
    if (auto it = params.find("limit"); it != params.end()) {
        const long long limit = number("limit", it->second);
        // "0" or "1001" passes the digit check but is a 422.
        if (limit < 1 || limit > 1000) {
            const std::string message = "limit must lie in 1 to 1000, not " + it->second;
            throw RequestError(kUnprocessable, message, {{"limit", message}});
        }
        q.limit = static_cast<int>(limit);
    }
    if (auto it = params.find("before"); it != params.end())
        q.before = number("before", it->second);
    if (auto it = params.find("room"); it != params.end()) {
        const long long room = number("room", it->second);
        // A room above 65535 is a 400, not a 422.
        if (room > 0xFFFF) bad("room must lie in 0 to 65535, not " + it->second);
        q.room = static_cast<int>(room);
    }
    if (auto it = params.find("room_number"); it != params.end()) {
        if (it->second.empty()) bad("room_number must not be empty");
        q.room_number = it->second;
    }
    // card_uid and operator are taken as given, with no further check.
    if (auto it = params.find("card_uid"); it != params.end()) q.card_uid = it->second;
    if (auto it = params.find("operator"); it != params.end()) q.operator_name = it->second;
    // to is an end bound, so "2026-12-13" becomes "2026-12-13T23:59:59Z", while the same date as
    // from becomes "2026-12-13T00:00:00Z".
    for (auto [name, bound, end] :
         {std::tuple{"from", &q.from, false}, std::tuple{"to", &q.to, true}}) {
        if (auto it = params.find(name); it != params.end()) {
            const auto time = journal_time_bound(it->second, end);
            if (!time)
                bad(std::string(name) + " must be a UTC time like 2026-12-13 or " +
                    "2026-12-13T02:10:00Z, not \"" + it->second + "\"");
            *bound = *time;
        }
    }
    return q;
}

} // namespace keycardd
