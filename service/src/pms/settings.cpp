/*
 * Reads and checks the [pms] TOML table into pmslink::Settings, stopping at the first problem with
 * a ConfigError prefixed "FILE:LINE:". read_settings walks every key once, checks each value as it
 * meets it and loads the rooms file on the spot. [[pms.encoder]] tables are checked key by key and
 * then for completeness. check_readers runs later, once the rest of the configuration is known,
 * and asks the caller whether each encoder's reader can take its card kind.
 */
#include "settings.h"

#include <cctype>
#include <filesystem>

#include "key_request.h"

namespace keycardd::pms {

using pmslink::ConfigError;
using pmslink::EncoderEntry;
using pmslink::kEtx;
using pmslink::kStx;
using pmslink::RoomMap;
using pmslink::Settings;

namespace {

std::string where(const std::string& file, const toml::node& node) {
    const auto& src = node.source();
    // A node without its own source path falls back to the caller's file name. The line is where
    // the node begins, as in "keycardd.toml:12".
    const std::string name = src.path && !src.path->empty() ? *src.path : file;
    return name + ":" + std::to_string(src.begin.line);
}

[[noreturn]] void bad(const std::string& file, const toml::node& node, const std::string& what) {
    throw ConfigError(where(file, node) + ": " + what);
}

std::string text(const std::string& file, const toml::node& node, const std::string& key) {
    // A non-string value is rejected before value<std::string>() is dereferenced.
    if (!node.is_string()) bad(file, node, "pms." + key + " must be a string");
    return *node.value<std::string>();
}

// Exactly six characters, each 0-9, a-f or A-F: "00AB1f" passes, while "00AB1" and "00AB1g" fail.
// The cast to unsigned char keeps isxdigit defined for bytes above 127.
bool hex6(const std::string& s) {
    if (s.size() != 6) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Rejects any value holding '|', kStx or kEtx. An empty string passes, so callers check emptiness
// themselves.
bool clean(const std::string& s) {
    for (char c : s)
        if (c == '|' || c == kStx || c == kEtx) return false;
    return true;
}

} // namespace

Settings read_settings(const toml::node& section, const std::string& file,
                       const std::filesystem::path& folder) {
    const toml::table* pms = section.as_table();
    if (!pms) bad(file, section, "pms must be a table ([pms])");

    Settings s;
    // Keys are taken in table order and checked as they are met, so the first bad key stops the
    // read. Any key not handled below is an error.
    for (const auto& [key_view, node] : *pms) {
        const std::string key(key_view.str());
        if (key == "host") {
            s.host = text(file, node, key);
            if (s.host.empty()) bad(file, node, "pms.host is empty");
        } else if (key == "port") {
            const auto port = node.value<std::int64_t>();
            if (!node.is_integer() || *port < 1 || *port > 65535)
                bad(file, node, "pms.port must be an integer from 1 to 65535");
            s.port = static_cast<int>(*port);
        } else if (key == "rooms") {
            s.rooms_file = text(file, node, key);
            std::filesystem::path p(s.rooms_file);
            // A relative rooms path is resolved against folder, so "rooms.toml" with folder "conf"
            // becomes "conf/rooms.toml". The stored string is that resolved path, which check_pms
            // compares with [rooms].
            if (p.is_relative()) p = folder / p;
            s.rooms_file = p.string();
            try {
                // A RoomsError is rethrown with this key's line.
                s.rooms = RoomMap::from_file(s.rooms_file);
            } catch (const frontdesk::RoomsError& e) {
                bad(file, node, std::string("pms.rooms: ") + e.what());
            }
        } else if (key == "checkout_time") {
            const std::string t = text(file, node, key);
            // Only the exact shape DD:DD passes. Anything else gets 99 and fails the range check,
            // so "9:30" and "09.30" fail, as does "24:00" (h = 24). "07:45" gives hour 7 and
            // minute 45.
            const bool shape = t.size() == 5 && t[2] == ':' && std::isdigit((unsigned char)t[0]) &&
                               std::isdigit((unsigned char)t[1]) &&
                               std::isdigit((unsigned char)t[3]) &&
                               std::isdigit((unsigned char)t[4]);
            const int h = shape ? (t[0] - '0') * 10 + (t[1] - '0') : 99;
            const int m = shape ? (t[3] - '0') * 10 + (t[4] - '0') : 99;
            if (h > 23 || m > 59)
                bad(file, node, "pms.checkout_time must be a time \"HH:MM\", found \"" + t + "\"");
            s.checkout_hour = h;
            s.checkout_minute = m;
        } else if (key == "hotel") {
            s.hotel = text(file, node, key);
            if (!hex6(s.hotel)) bad(file, node, "pms.hotel must be six hexadecimal digits");
        } else if (key == "interface_family") {
            s.identity.family = text(file, node, key);
            // Exactly two characters, none of them '|', kStx or kEtx.
            if (s.identity.family.size() != 2 || !clean(s.identity.family))
                bad(file, node, "pms.interface_family must be two characters");
        } else if (key == "encoder") {
            const toml::array* list = node.as_array();
            // is_array_of_tables guarantees that each entry's as_table() below is non-null.
            if (!list || !list->is_array_of_tables())
                bad(file, node, "pms.encoder must be a list of tables ([[pms.encoder]])");
            for (const toml::node& entry_node : *list) {
                const toml::table& entry = *entry_node.as_table();
                EncoderEntry e;
                e.where = where(file, entry_node);
                for (const auto& [ek_view, ev] : entry) {
                    const std::string ek(ek_view.str());
                    // Only kc, reader and card are allowed, and each must be a string.
                    if (ek != "kc" && ek != "reader" && ek != "card")
                        bad(file, ev, "unknown key pms.encoder." + ek);
                    const std::string v = text(file, ev, "encoder." + ek);
                    if (ek == "kc") {
                        if (v.empty() || !clean(v))
                            bad(file, ev, "pms.encoder.kc must be a non-empty text without '|'");
                        // s.encoder(v) looks among encoders already added, so a kc repeated in a
                        // later [[pms.encoder]] is reported at its second use.
                        if (s.encoder(v)) bad(file, ev, "key coder kc \"" + v + "\" listed twice");
                        e.kc = v;
                    } else if (ek == "reader") {
                        if (v.empty()) bad(file, ev, "pms.encoder.reader is empty");
                        e.reader = v;
                    } else {
                        // The card kind must parse and be one that holds a key; the message lists
                        // the accepted names.
                        const auto card = frontdesk::parse_card(v);
                        if (!card || !frontdesk::holds_key(*card))
                            bad(file, ev,
                                "pms.encoder.card \"" + v + "\" must be " + key_card_names());
                        e.card = *card;
                    }
                }
                // Presence is checked after the key loop, so a table missing a key is reported at
                // the table's own line.
                for (const char* required : {"kc", "reader", "card"})
                    if (!entry.get(required))
                        bad(file, entry_node,
                            std::string("pms.encoder needs ") + required + " = \"...\"");
                s.encoders.push_back(e);
            }
        } else {
            bad(file, node, "unknown key pms." + key);
        }
    }
    // A [pms] table with no encoders is refused even when every key in it is valid.
    if (s.encoders.empty()) bad(file, section, "[pms] needs at least one [[pms.encoder]]");
    return s;
}

void check_readers(
    const Settings& settings,
    const std::function<std::optional<std::string>(const std::string&, frontdesk::Card)>& takes) {
    // Encoders are checked in configuration order. The first reason found stops the check and is
    // prefixed with that encoder's recorded line and kc.
    for (const EncoderEntry& e : settings.encoders)
        if (auto reason = takes(e.reader, e.card))
            throw ConfigError(e.where + ": key coder " + e.kc + ": " + *reason);
}

} // namespace keycardd::pms
