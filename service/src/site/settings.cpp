// Reading [[desk]], desk_offline_ms and [site]: every fault names its line.
#include "settings.h"

#include <set>

namespace keycardd::site {

namespace {

// What Config::extra holds under "desk_offline_ms".
struct OfflineSetting {
    // Wrapped in a type of this file's own, so the value stored under "desk_offline_ms" is found
    // by that type.
    std::chrono::milliseconds value;
};

// A non-string goes to config_error, which must not come back, because nothing follows it in this
// function.
std::string text_of(const toml::node& node, const std::string& what) {
    if (const auto* s = node.as_string()) return s->get();
    config_error(node, what + " must be a string");
}

// A relative path is joined to the config's folder: "desks/desk-1.token" with folder /etc/keycardd
// becomes /etc/keycardd/desks/desk-1.token. An absolute path is kept as written, and an empty
// string is an error.
std::filesystem::path path_of(const toml::node& node, const std::string& what,
                              const std::filesystem::path& folder) {
    const std::string text = text_of(node, what);
    if (text.empty()) config_error(node, what + " must not be empty");
    const std::filesystem::path p(text);
    return p.is_absolute() ? p : folder / p;
}

std::string name_of(const toml::node& node, const std::string& what) {
    const std::string name = text_of(node, what);
    if (!valid_name(name))
        config_error(node, what + " \"" + name + "\" must be 1 to 32 letters, digits, '-' or '_'");
    return name;
}

// The name and token_file nodes are kept during the walk and checked after it, so a missing key is
// reported against the table and a bad value against its own node. Readers are checked as they are
// met. An unknown key throws with its own line, and the file part falls back to "config" when the
// source has no path.
DeskEntry parse_desk(const toml::table& table, const std::filesystem::path& folder) {
    DeskEntry desk;
    const toml::node* name = nullptr;
    const toml::node* token = nullptr;
    for (auto&& [key, value] : table) {
        if (key == "name") {
            name = &value;
        } else if (key == "token_file") {
            token = &value;
        } else if (key == "readers") {
            const auto* list = value.as_array();
            if (list == nullptr) config_error(value, "desk readers must be a list of names");
            for (const auto& r : *list) {
                std::string reader = name_of(r, "reader name");
                // Duplicates are looked for only within this desk's list. The same reader name
                // under two desks is allowed, since the site names them "desk:reader".
                for (const auto& seen : desk.readers)
                    if (seen == reader)
                        config_error(r, "reader \"" + reader + "\" is listed twice");
                desk.readers.push_back(std::move(reader));
            }
        } else {
            throw ConfigError(std::string(key.source().path ? *key.source().path : "config") + ":" +
                              std::to_string(key.source().begin.line) + ": unknown key '" +
                              std::string(key.str()) + "' in [[desk]] (name, token_file, readers)");
        }
    }
    if (name == nullptr) config_error(table, "a [[desk]] needs a name");
    desk.name = name_of(*name, "desk name");
    if (token == nullptr) config_error(table, "desk " + desk.name + " needs a token_file");
    desk.token_file = path_of(*token, "token_file", folder);
    return desk;
}

// Two desks may not share a name or a token file. Paths are compared after lexically_normal, so
// "desks/a.token" and "desks/./a.token" collide, but two spellings that only the filesystem would
// resolve to one file do not.
std::any parse_desks(const toml::node& node, const std::filesystem::path& folder) {
    const auto* list = node.as_array();
    if (list == nullptr || !list->is_array_of_tables())
        config_error(node, "desk must be written as [[desk]] tables");
    SiteSettings settings;
    std::set<std::filesystem::path> tokens;
    for (const auto& entry : *list) {
        // as_table() is not null here, because is_array_of_tables was checked above.
        DeskEntry desk = parse_desk(*entry.as_table(), folder);
        if (settings.desk(desk.name) != nullptr)
            config_error(entry, "duplicate desk name \"" + desk.name + "\"");
        if (!tokens.insert(desk.token_file.lexically_normal()).second)
            config_error(entry, "desk " + desk.name + " shares its token_file with another desk");
        settings.desks.push_back(std::move(desk));
    }
    return settings;
}

// The bounds are inclusive: 1000 and 600000 pass, while 999, 600001 or any non-integer value is an
// error.
std::any parse_offline(const toml::node& node, const std::filesystem::path&) {
    const auto* i = node.as_integer();
    if (i == nullptr) config_error(node, "desk_offline_ms must be an integer");
    if (i->get() < 1000 || i->get() > 600000)
        config_error(node,
                     "desk_offline_ms must lie in 1000 to 600000, not " + std::to_string(i->get()));
    return OfflineSetting{std::chrono::milliseconds(i->get())};
}

// Runs with the whole loaded config, so it can see whether any [[desk]] was parsed. This makes
// desk_offline_ms alone an error, whichever order the keys appear in the file.
void check_offline(const std::any&, const Config& config) {
    if (config.extra.count("desk") == 0)
        throw ConfigError(config.file.string() + ": desk_offline_ms is set but no [[desk]] is");
}

std::any parse_site(const toml::node& node, const std::filesystem::path& folder) {
    const auto* table = node.as_table();
    if (table == nullptr) config_error(node, "site must be a [site] table");
    DeskSettings settings;
    const toml::node* url = nullptr;
    const toml::node* desk = nullptr;
    const toml::node* token = nullptr;
    for (auto&& [key, value] : *table) {
        if (key == "url")
            url = &value;
        else if (key == "desk")
            desk = &value;
        else if (key == "token_file")
            token = &value;
        else if (key == "ca_file")
            settings.ca_file = path_of(value, "ca_file", folder);
        else
            throw ConfigError(std::string(key.source().path ? *key.source().path : "config") + ":" +
                              std::to_string(key.source().begin.line) + ": unknown key '" +
                              std::string(key.str()) + "' in [site] (url, desk, token_file, " +
                              "ca_file)");
    }
    if (url == nullptr) config_error(node, "[site] needs the site's url");
    if (desk == nullptr) config_error(node, "[site] needs this desk's name (desk)");
    if (token == nullptr) config_error(node, "[site] needs a token_file");
    const std::string fault = parse_site_url(text_of(*url, "url"), settings);
    if (!fault.empty()) config_error(*url, fault);
    settings.desk = name_of(*desk, "desk");
    settings.token_file = path_of(*token, "token_file", folder);
    if (!settings.ca_file.empty() && !settings.https)
        config_error(*url, "ca_file is for an https:// site");
    return settings;
}

// [site] makes the file a desk's, so a "desk" key parsed in the same file is refused.
void check_site(const std::any&, const Config& config) {
    if (config.extra.count("desk") != 0)
        throw ConfigError(config.file.string() +
                          ": a file with [site] is a desk's and cannot list [[desk]] entries");
}

void check_desks(const std::any& settings, const Config& config) {
    const auto& site = std::any_cast<const SiteSettings&>(settings);
    // A desk reader named in the config is listed before the desk connects;
    // its full name must not be a local reader's (no local name holds ':').
    for (const auto& desk : site.desks)
        for (const auto& reader : desk.readers)
            if (config.reader(desk_reader_name(desk.name, reader)) != nullptr)
                throw ConfigError(config.file.string() + ": reader " +
                                  desk_reader_name(desk.name, reader) + " is named twice");
}

} // namespace

const DeskEntry* SiteSettings::desk(const std::string& name) const {
    for (const auto& d : desks)
        if (d.name == name) return &d;
    return nullptr;
}

// Each byte goes through unsigned char so that isalnum never gets a negative value. "desk-1"
// passes, while "" and a 33-character name fail. ':' always fails, which keeps the separator out
// of every valid desk or reader name.
bool valid_name(const std::string& name) {
    if (name.empty() || name.size() > 32) return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    return true;
}

// Splits at the first ':'. "desk-1:rf" gives "desk-1" and "rf", while ":rf", "desk-1:" and "rf"
// return false and leave desk and reader untouched. "a:b:c" gives "a" and "b:c".
bool split_desk_reader(const std::string& name, std::string& desk, std::string& reader) {
    const auto at = name.find(kDeskSeparator);
    if (at == std::string::npos || at == 0 || at + 1 == name.size()) return false;
    desk = name.substr(0, at);
    reader = name.substr(at + 1);
    return true;
}

std::string desk_reader_name(const std::string& desk, const std::string& reader) {
    return desk + kDeskSeparator + reader;
}

std::string parse_site_url(const std::string& url, DeskSettings& out) {
    std::string rest;
    if (url.rfind("https://", 0) == 0) {
        out.https = true;
        rest = url.substr(8);
    } else if (url.rfind("http://", 0) == 0) {
        out.https = false;
        rest = url.substr(7);
    } else {
        return "url must start with https:// (or http:// for a site on the loopback), not \"" +
               url + "\"";
    }
    // One trailing '/' is dropped. Any other '/', or any '?', '#' or '@', would be a path, query,
    // fragment or user part, and is refused.
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.find_first_of("/?#@") != std::string::npos)
        return "url must be the site's address only (scheme, host, port), not \"" + url + "\"";
    std::string host = rest;
    std::string port;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) return "url has an unclosed '[' in \"" + url + "\"";
        host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') return "url \"" + url + "\" is malformed";
            port = rest.substr(close + 2);
        }
    } else if (const auto colon = rest.rfind(':'); colon != std::string::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (host.empty()) return "url \"" + url + "\" names no host";
    // rest is not empty here, because host is not empty, so rest.front() is safe.
    if (host.find(':') != std::string::npos && rest.front() != '[')
        return "url \"" + url + "\": an IPv6 address is written in brackets";
    out.port = out.https ? 443 : 80;
    if (!port.empty() || (rest.size() > 0 && rest.back() == ':')) {
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) < 1 ||
            std::stoi(port) > 65535)
            return "url \"" + url + "\" has no valid port (1 to 65535)";
        out.port = std::stoi(port);
    }
    // Plain http passes only when is_loopback(host) holds.
    if (!out.https && !is_loopback(host))
        return "the site at " + host + " must be reached over https://; plain http:// is for " +
               "a site on the loopback only";
    // out.https and out.port are written even when a fault is returned earlier, so out is meant to
    // be read only after an empty return.
    out.url = url;
    out.host = host;
    return {};
}

std::vector<ConfigKey> site_config_keys() {
    // desks is built apart from the list so that supplies_readers can be set on it first. The
    // other two keys need no extra flag.
    ConfigKey desks{"desk", parse_desks, check_desks};
    desks.supplies_readers = true;
    return {desks, ConfigKey{"desk_offline_ms", parse_offline, check_offline},
            ConfigKey{"site", parse_site, check_site}};
}

// The parsed desks are copied, and desk_offline_ms replaces them only when it is set. Otherwise
// the 15000 ms default of SiteSettings stays.
std::optional<SiteSettings> site_settings(const Config& config) {
    const SiteSettings* site = config.extra_as<SiteSettings>("desk");
    if (site == nullptr) return std::nullopt;
    SiteSettings out = *site;
    if (const auto* offline = config.extra_as<OfflineSetting>("desk_offline_ms"))
        out.desk_offline = offline->value;
    return out;
}

const DeskSettings* desk_settings(const Config& config) {
    return config.extra_as<DeskSettings>("site");
}

} // namespace keycardd::site
