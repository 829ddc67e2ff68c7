#include "key_request.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <tuple>

namespace keycardd {

using nlohmann::json;

namespace {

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

[[noreturn]] void bad(const std::string& message) {
    throw RequestError(kBadRequest, message);
}

bool is_leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// Reads exactly `n` digits at `pos`.
bool digits(const std::string& s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// The byte members in record order, with their JSON names.
struct ByteMember {
    const char* name;
    int KeyValues::*field;
};
const ByteMember kByteMembers[] = {
    {"card_type", &KeyValues::card_type},
    {"area", &KeyValues::area},
    {"floor", &KeyValues::floor},
    {"room", &KeyValues::room},
    {"card_serial", &KeyValues::card_serial},
    {"floor_count", &KeyValues::floor_count},
};

const char* const kKeyMembers[] = {"card_type", "hotel",       "area",        "floor",
                                   "room",      "card_serial", "floor_count", "valid_from",
                                   "valid_to",  "time_from",   "time_to"};

} // namespace

const char* card_name(CardKind card) {
    switch (card) {
    case CardKind::em4150:
        return "em4150";
    case CardKind::t5557:
        return "t5557";
    case CardKind::sle4442:
        return "sle4442";
    }
    return "?";
}

std::optional<CardKind> card_from_name(const std::string& name) {
    for (CardKind c : {CardKind::em4150, CardKind::t5557, CardKind::sle4442})
        if (name == card_name(c)) return c;
    return std::nullopt;
}

bool is_contact_card(CardKind card) {
    return card == CardKind::sle4442;
}

std::string format_date_time(const DateTime& t) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d", t.year, t.month, t.day, t.hour,
                  t.minute);
    return text;
}

std::string format_time(const TimeOfDay& t) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d", t.hour, t.minute);
    return text;
}

std::optional<DateTime> parse_date_time(const std::string& s) {
    // YYYY-MM-DDTHH:MM[:SS]
    if (s.size() != 16 && s.size() != 19) return std::nullopt;
    DateTime t;
    int seconds = 0;
    if (!digits(s, 0, 4, t.year) || s[4] != '-' || !digits(s, 5, 2, t.month) || s[7] != '-' ||
        !digits(s, 8, 2, t.day) || (s[10] != 'T' && s[10] != ' ') || !digits(s, 11, 2, t.hour) ||
        s[13] != ':' || !digits(s, 14, 2, t.minute))
        return std::nullopt;
    if (s.size() == 19 && (s[16] != ':' || !digits(s, 17, 2, seconds) || seconds > 59))
        return std::nullopt;
    if (t.year < 2000 || t.year > 2099 || t.month < 1 || t.month > 12 || t.day < 1 ||
        t.day > days_in(t.year, t.month) || t.hour > 23 || t.minute > 59)
        return std::nullopt;
    return t;
}

std::optional<TimeOfDay> parse_time(const std::string& s) {
    TimeOfDay t;
    if (s.size() != 5 || !digits(s, 0, 2, t.hour) || s[2] != ':' || !digits(s, 3, 2, t.minute) ||
        t.hour > 23 || t.minute > 59)
        return std::nullopt;
    return t;
}

json key_to_json(const KeyValues& key) {
    return {{"card_type", key.card_type},
            {"hotel", key.hotel},
            {"area", key.area},
            {"floor", key.floor},
            {"room", key.room},
            {"card_serial", key.card_serial},
            {"floor_count", key.floor_count},
            {"valid_from", format_date_time(key.valid_from)},
            {"valid_to", format_date_time(key.valid_to)},
            {"time_from", format_time(key.time_from)},
            {"time_to", format_time(key.time_to)}};
}

KeyValues key_from_json(const json& key, const DateTime& now) {
    if (!key.is_object()) bad("key must be an object, not " + std::string(json_type(key)));
    // Types and names first (400): nothing of the values is looked at before
    // the request is well-formed.
    for (const auto& [name, value] : key.items()) {
        bool known = false;
        for (const char* m : kKeyMembers)
            known = known || name == m;
        if (!known) bad("key." + name + " is not a member of a key");
        const bool text = name == "hotel" || name == "valid_from" || name == "valid_to" ||
                          name == "time_from" || name == "time_to";
        if (text && !value.is_string())
            bad("key." + name + " must be a string, not " + json_type(value));
        if (!text && !value.is_number_integer())
            bad("key." + name + " must be an integer, not " + json_type(value));
    }
    KeyValues k;
    k.valid_from = now;
    std::vector<FieldFault> faults;
    auto fault = [&](const std::string& member, const std::string& message) {
        faults.push_back({"key." + member, "key." + member + " " + message});
    };
    for (const auto& m : kByteMembers) {
        if (!key.contains(m.name)) continue;
        const json& v = key.at(m.name);
        const bool in_range = v.is_number_unsigned()
                                  ? v.get<std::uint64_t>() <= 255
                                  : v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 255;
        if (in_range)
            k.*m.field = static_cast<int>(v.get<std::int64_t>());
        else
            fault(m.name, "must lie in 0 to 255, not " + v.dump());
    }
    if (key.contains("hotel")) {
        const std::string h = key.at("hotel").get<std::string>();
        bool ok = h.size() == 6;
        for (char c : h)
            ok = ok && std::isxdigit(static_cast<unsigned char>(c));
        if (ok) {
            k.hotel = h;
            for (char& c : k.hotel)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        } else {
            fault("hotel", "must be six hexadecimal digits, not \"" + h + "\"");
        }
    }
    for (const auto& [name, field] : {std::pair{"valid_from", &KeyValues::valid_from},
                                      std::pair{"valid_to", &KeyValues::valid_to}}) {
        if (!key.contains(name)) continue;
        const std::string text = key.at(name).get<std::string>();
        if (auto t = parse_date_time(text))
            k.*field = *t;
        else
            fault(name, "must be a date and time \"YYYY-MM-DDTHH:MM\" in the years 2000 to "
                        "2099, not \"" +
                            text + "\"");
    }
    for (const auto& [name, field] : {std::pair{"time_from", &KeyValues::time_from},
                                      std::pair{"time_to", &KeyValues::time_to}}) {
        if (!key.contains(name)) continue;
        const std::string text = key.at(name).get<std::string>();
        if (auto t = parse_time(text))
            k.*field = *t;
        else
            fault(name, "must be a time of day \"HH:MM\" (00:00 to 23:59), not \"" + text + "\"");
    }
    if (!key.contains("valid_to")) fault("valid_to", "is required");
    const bool dates_read = std::none_of(faults.begin(), faults.end(), [](const FieldFault& f) {
        return f.member == "key.valid_from" || f.member == "key.valid_to";
    });
    const auto minutes = [](const DateTime& t) {
        return std::tie(t.year, t.month, t.day, t.hour, t.minute);
    };
    if (dates_read && minutes(k.valid_to) < minutes(k.valid_from))
        fault("valid_to", "(" + format_date_time(k.valid_to) + ") lies before key.valid_from (" +
                              format_date_time(k.valid_from) + ")");
    if (!faults.empty()) {
        std::string message = faults.front().message;
        throw RequestError(kUnprocessable, message, std::move(faults));
    }
    return k;
}

EncodeBody parse_encode_body(const std::string& body, const DateTime& now) {
    json doc;
    try {
        doc = json::parse(body);
    } catch (const json::parse_error& e) {
        bad("the body is not valid JSON (byte " + std::to_string(e.byte) + ")");
    }
    if (!doc.is_object()) bad("the body must be a JSON object, not " + std::string(json_type(doc)));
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
    out.verify = doc.value("verify", true);
    // The key's own type checks come before any value is judged.
    std::optional<RequestError> key_fault;
    try {
        out.key = key_from_json(doc.at("key"), now);
    } catch (const RequestError& e) {
        if (e.status() == kBadRequest) throw;
        key_fault = e;
    }
    const std::string card = doc.at("card").get<std::string>();
    const auto kind = card_from_name(card);
    if (!kind) {
        std::vector<FieldFault> faults{
            {"card", "card must be em4150, t5557 or sle4442, not \"" + card + "\""}};
        if (key_fault)
            faults.insert(faults.end(), key_fault->fields().begin(), key_fault->fields().end());
        throw RequestError(kUnprocessable, faults.front().message, faults);
    }
    if (key_fault) throw *key_fault;
    out.card = *kind;
    return out;
}

void check_query(const std::multimap<std::string, std::string>& params,
                 const std::vector<std::string>& allowed) {
    for (const auto& [name, value] : params) {
        bool known = false;
        for (const auto& a : allowed)
            known = known || name == a;
        if (!known) bad("the query parameter " + name + " is not known here");
        if (params.count(name) > 1) bad("the query parameter " + name + " is given twice");
    }
}

CardKind parse_card_param(const std::multimap<std::string, std::string>& params) {
    check_query(params, {"card"});
    auto it = params.find("card");
    if (it == params.end()) bad("the query needs card=em4150, t5557 or sle4442");
    if (auto kind = card_from_name(it->second)) return *kind;
    const std::string message = "card must be em4150, t5557 or sle4442, not \"" + it->second + "\"";
    throw RequestError(kUnprocessable, message, {{"card", message}});
}

JournalQuery parse_journal_query(const std::multimap<std::string, std::string>& params) {
    check_query(params, {"limit", "before"});
    JournalQuery q;
    auto number = [](const std::string& name, const std::string& text) {
        if (text.empty() || text.size() > 18 ||
            text.find_first_not_of("0123456789") != std::string::npos)
            bad(name + " must be a whole number, not \"" + text + "\"");
        return std::stoll(text);
    };
    if (auto it = params.find("limit"); it != params.end()) {
        const long long limit = number("limit", it->second);
        if (limit < 1 || limit > 1000) {
            const std::string message = "limit must lie in 1 to 1000, not " + it->second;
            throw RequestError(kUnprocessable, message, {{"limit", message}});
        }
        q.limit = static_cast<int>(limit);
    }
    if (auto it = params.find("before"); it != params.end())
        q.before = number("before", it->second);
    return q;
}

DateTime local_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min};
}

} // namespace keycardd
