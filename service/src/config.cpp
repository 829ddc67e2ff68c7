// Reading keycardd's TOML configuration: every fault names its line.
#include "config.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/system.h"

namespace keycardd {

namespace {

// Builds the "FILE:LINE" prefix of every message. Without a path the file is called "config", and
// a line of 0 (no known position) is left out, so a node with neither gives just "config".
std::string where(const toml::source_region& source) {
    std::string text = source.path ? std::string(*source.path) : std::string("config");
    if (source.begin.line > 0) text += ":" + std::to_string(source.begin.line);
    return text;
}

// A key's line is where the key itself is written.
[[noreturn]] void key_error(const toml::key& key, const std::string& message) {
    throw ConfigError(where(key.source()) + ": " + message);
}

// Names a node's TOML type for the "must be X, not Y" messages. Every type not listed falls to the
// default, which covers the date, time and date-time values.
std::string type_name(const toml::node& node) {
    switch (node.type()) {
    case toml::node_type::string:
        return "a string";
    case toml::node_type::integer:
        return "an integer";
    case toml::node_type::floating_point:
        return "a number";
    case toml::node_type::boolean:
        return "a boolean";
    case toml::node_type::table:
        return "a table";
    case toml::node_type::array:
        return "an array";
    default:
        return "a date or time";
    }
}

// Returns the string or throws. config_error is [[noreturn]], so no value is needed after it.
std::string string_value(const toml::node& node, const std::string& name) {
    if (const auto* s = node.as_string()) return s->get();
    config_error(node, name + " must be a string, not " + type_name(node));
}

// Checks the type first, then the inclusive range lo to hi. For example queue_limit = 0 with lo 1
// fails with "queue_limit must lie in 1 to 10000, not 0".
std::int64_t integer_value(const toml::node& node, const std::string& name, std::int64_t lo,
                           std::int64_t hi) {
    const auto* i = node.as_integer();
    // This check must come first, because i is dereferenced below; config_error does not return.
    if (i == nullptr) config_error(node, name + " must be an integer, not " + type_name(node));
    if (i->get() < lo || i->get() > hi)
        config_error(node, name + " must lie in " + std::to_string(lo) + " to " +
                               std::to_string(hi) + ", not " + std::to_string(i->get()));
    return i->get();
}

// A relative path is joined to `folder`, the config file's folder: with the file at
// /etc/keycardd/keycardd.toml, "cert.pem" becomes /etc/keycardd/cert.pem. An absolute path is kept
// as written. Empty text is refused, since it would resolve to the folder itself.
std::filesystem::path path_value(const toml::node& node, const std::string& name,
                                 const std::filesystem::path& folder) {
    const std::string text = string_value(node, name);
    if (text.empty()) config_error(node, name + " must not be empty");
    const std::filesystem::path p(text);
    return p.is_absolute() ? p : folder / p;
}

// A list of DNS names: letters, digits, '-' and '.', at most 253 characters.
std::vector<std::string> host_names(const toml::node& node, const std::string& name) {
    const auto* list = node.as_array();
    if (list == nullptr) config_error(node, name + " must be an array of host names");
    std::vector<std::string> names;
    for (const auto& entry : *list) {
        const std::string text = string_value(entry, name + " entries");
        const bool valid =
            !text.empty() && text.size() <= 253 &&
            std::all_of(text.begin(), text.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
            });
        // The fault is reported at the entry's own line, quoting the entry.
        if (!valid) config_error(entry, "\"" + text + "\" in " + name + " is not a host name");
        names.push_back(text);
    }
    return names;
}

// Reader names appear in URLs, so they are limited to 1 to 32 letters, digits, '-' or '_'.
bool valid_reader_name(const std::string& name) {
    if (name.empty() || name.size() > 32) return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    return true;
}

// Splits at the last colon so an IPv6 address keeps its inner colons. For example "[::1]:8787"
// gives host "[::1]", which becomes "::1" once the brackets are stripped, and port "8787".
void parse_listen(const toml::node& node, Config& config) {
    const std::string text = string_value(node, "listen");
    // "host:port", "[v6]:port"
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size())
        config_error(node, "listen must be \"address:port\", not \"" + text + "\"");
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const std::string port = text.substr(colon + 1);
    // The port must be 1 to 5 digits, so std::stoi below can neither throw nor overflow. A value
    // such as 99999 gets past this check and is stopped by the 65535 check; port 0 is allowed.
    if (host.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
        config_error(node, "listen must be \"address:port\", not \"" + text + "\"");
    const int p = std::stoi(port);
    if (p > 65535) config_error(node, "the listen port must lie in 0 to 65535 (0: any free port)");
    config.listen_host = host;
    config.listen_port = p;
    // Marks that the file has a listen key at all, even when it repeats the default address.
    config.listen_given = true;
}

// Each known key is first collected as a node, and any unknown key fails at once at its own line.
// The checks then run in a fixed order: name, kind, then the keys that depend on the kind, so
// later messages can name the reader.
ReaderConfig parse_reader(const toml::table& table, const std::filesystem::path& folder) {
    ReaderConfig reader;
    const toml::node* name = nullptr;
    const toml::node* kind = nullptr;
    const toml::node* port = nullptr;
    const toml::node* source = nullptr;
    const toml::node* card_image = nullptr;
    for (auto&& [key, value] : table) {
        if (key == "name")
            name = &value;
        else if (key == "kind")
            kind = &value;
        else if (key == "port")
            port = &value;
        else if (key == "source")
            source = &value;
        else if (key == "card_image")
            card_image = &value;
        else
            key_error(key, "unknown key '" + std::string(key.str()) +
                               "' in [[reader]] (name, kind, port, source, card_image)");
    }
    // A missing key has no node of its own, so the fault points at the [[reader]] table's line.
    if (name == nullptr) config_error(table, "a [[reader]] needs a name");
    reader.name = string_value(*name, "name");
    // The ':' case is tested before the general name rule so that its more specific message wins;
    // valid_reader_name would reject the name as well.
    if (reader.name.find(':') != std::string::npos)
        config_error(*name, "reader name \"" + reader.name +
                                "\" must not hold ':', which joins a desk's name to its reader's");
    if (!valid_reader_name(reader.name))
        config_error(*name, "reader name \"" + reader.name +
                                "\" must be 1 to 32 letters, digits, '-' or '_'");
    if (kind == nullptr) config_error(table, "reader " + reader.name + " needs a kind");
    const std::string k = string_value(*kind, "kind");
    if (k == "rf")
        reader.kind = frontdesk::ReaderKind::rf;
    else if (k == "contact")
        reader.kind = frontdesk::ReaderKind::contact;
    else
        config_error(*kind, "kind must be \"rf\" or \"contact\", not \"" + k + "\"");
    // An rf port must be exactly four characters: "COM" followed by one digit from 1 to 9. So
    // "COM10" and "COM0" both fail. source and card_image are refused on an rf reader.
    if (reader.kind == frontdesk::ReaderKind::rf) {
        if (port == nullptr) config_error(table, "RF reader " + reader.name + " needs a port");
        reader.port = string_value(*port, "port");
        if (reader.port.size() != 4 || reader.port.compare(0, 3, "COM") != 0 ||
            reader.port[3] < '1' || reader.port[3] > '9')
            config_error(*port, "port must be COM1 to COM9, not \"" + reader.port + "\"");
        for (const toml::node* node : {source, card_image})
            if (node != nullptr)
                config_error(*node, "source and card_image belong to the contact reader");
    } else if (port != nullptr) {
        config_error(*port, "a contact reader takes no port (mwic_32 chooses its device)");
    }
    // source is optional. A bare "pcsc:" is refused, because named_pcsc needs at least one
    // character after the five-character prefix.
    if (reader.kind == frontdesk::ReaderKind::contact) {
        if (source != nullptr) {
            reader.source = string_value(*source, "source");
            const bool named_pcsc =
                reader.source.rfind("pcsc:", 0) == 0 && reader.source.size() > 5;
            if (reader.source != "image" && reader.source != "pcsc" && !named_pcsc)
                config_error(*source,
                             "source must be \"image\", \"pcsc\" or \"pcsc:NAME\", not \"" +
                                 reader.source + "\"");
        }
        if (card_image != nullptr) {
            // card_image is allowed when source is unset (left to the environment) or is "image".
            // A relative card_image is taken from the config's folder.
            if (!reader.source.empty() && reader.source != "image")
                config_error(*card_image,
                             "card_image is for source = \"image\", not \"" + reader.source + "\"");
            reader.card_image = path_value(*card_image, "card_image", folder);
        }
    }
    return reader;
}

// Each seed is range-checked to 8 or 16 bits (0 to 0xFF and 0 to 0xFFFF) and stored in an
// optional. A seed absent from the table stays unset, and library_environment then leaves its
// variable alone; an empty [site_key] sets nothing.
void parse_site_key(const toml::node& node, Config& config) {
    const auto* table = node.as_table();
    if (table == nullptr) config_error(node, "site_key must be a table: [site_key]");
    for (auto&& [key, value] : *table) {
        if (key == "crc8_seed")
            config.crc8_seed =
                static_cast<std::uint32_t>(integer_value(value, "crc8_seed", 0, 0xFF));
        else if (key == "crc16_seed")
            config.crc16_seed =
                static_cast<std::uint32_t>(integer_value(value, "crc16_seed", 0, 0xFFFF));
        else
            key_error(key, "unknown key '" + std::string(key.str()) +
                               "' in [site_key] (crc8_seed, crc16_seed)");
    }
}

// "file" is the only key, and the room map is loaded at once. A RoomsError from the file is
// rethrown as a ConfigError at the file key's line. Without [rooms], config.rooms keeps its
// default-constructed map.
void parse_rooms(const toml::node& node, const std::filesystem::path& folder, Config& config) {
    const auto* table = node.as_table();
    if (table == nullptr) config_error(node, "rooms must be a table ([rooms])");
    for (auto&& [key, value] : *table) {
        if (key != "file")
            key_error(key, "unknown key '" + std::string(key.str()) + "' in [rooms] (file)");
        config.rooms_file = path_value(value, "rooms.file", folder);
        try {
            config.rooms = frontdesk::RoomMap::from_file(config.rooms_file.string());
        } catch (const frontdesk::RoomsError& e) {
            config_error(value, std::string("rooms.file: ") + e.what());
        }
    }
}

} // namespace

// The shared error raiser for nodes: it prefixes the message with the node's file and line.
void config_error(const toml::node& node, const std::string& message) {
    throw ConfigError(where(node.source()) + ": " + message);
}

// Any kind other than rf is spelled "contact".
const char* reader_kind_name(frontdesk::ReaderKind kind) {
    return kind == frontdesk::ReaderKind::rf ? "rf" : "contact";
}

// A linear search by exact name. The returned pointer points into readers, so it stays valid only
// until that vector grows (push_back can reallocate it).
const ReaderConfig* Config::reader(const std::string& name) const {
    for (const auto& r : readers)
        if (r.name == name) return &r;
    return nullptr;
}

bool is_loopback(const std::string& host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// Parses the TOML, sets the defaults, handles each top-level key in one pass, then runs the checks
// that need the whole file. Their order is TLS pairing, the loopback rule, the presence of
// readers, and last the module checks.
Config parse_config(std::string_view text, const std::filesystem::path& file,
                    const std::vector<ConfigKey>& modules) {
    toml::table doc;
    try {
        doc = toml::parse(text, file.string());
    } catch (const toml::parse_error& e) {
        throw ConfigError(where(e.source()) + ": " + std::string(e.description()));
    }
    Config config;
    config.file = file;
    try {
        // The defaults come from the platform's state folder before any key is read, so a
        // token_file or journal key overrides them. A failure to find that folder becomes a
        // ConfigError naming the file.
        const std::filesystem::path state = platform::default_state_folder();
        config.token_file = state / "token";
        config.journal = state / "journal.sqlite";
    } catch (const std::runtime_error& e) {
        throw ConfigError(file.string() + ": " + e.what());
    }
    // A bare file name such as "keycardd.toml" has no parent path, so relative paths are then
    // taken from ".".
    const std::filesystem::path folder =
        file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    const toml::node* cert = nullptr;
    const toml::node* key_node = nullptr;
    const toml::node* names_node = nullptr;
    // These persist across every [[reader]] entry, so the duplicate-port check and the
    // one-contact-reader check span the whole file.
    std::set<std::string> ports;
    bool contact_seen = false;
    for (auto&& [key, value] : doc) {
        const std::string k(key.str());
        if (k == "listen") {
            parse_listen(value, config);
        } else if (k == "token_file") {
            config.token_file = path_value(value, k, folder);
        } else if (k == "journal") {
            config.journal = path_value(value, k, folder);
        } else if (k == "card_wait_ms") {
            // The limits are: card_wait 0 to 600000 ms, queue_wait 100 to 3600000 ms, http_threads
            // 2 to 4096.
            config.card_wait = std::chrono::milliseconds(integer_value(value, k, 0, 600000));
        } else if (k == "queue_limit") {
            config.queue_limit = static_cast<std::size_t>(integer_value(value, k, 1, 10000));
        } else if (k == "queue_wait_ms") {
            config.queue_wait = std::chrono::milliseconds(integer_value(value, k, 100, 3600000));
        } else if (k == "http_threads") {
            config.http_threads = static_cast<int>(integer_value(value, k, 2, 4096));
        } else if (k == "tls_certificate") {
            config.tls_certificate = path_value(value, k, folder);
            // The nodes are kept so that the cross-key checks after the loop can point at their
            // lines.
            cert = &value;
        } else if (k == "tls_key") {
            config.tls_key = path_value(value, k, folder);
            key_node = &value;
        } else if (k == "tls_names") {
            config.tls_names = host_names(value, k);
            names_node = &value;
        } else if (k == "site_key") {
            parse_site_key(value, config);
        } else if (k == "rooms") {
            parse_rooms(value, folder, config);
        } else if (k == "reader") {
            // [[reader]] parses to an array of tables, while "reader = 1" or "reader = [1]" is
            // refused. is_array_of_tables guarantees that entry.as_table() below is never null.
            const auto* list = value.as_array();
            if (list == nullptr || !list->is_array_of_tables())
                config_error(value, "reader must be written as [[reader]] tables");
            for (const auto& entry : *list) {
                ReaderConfig reader = parse_reader(*entry.as_table(), folder);
                // Names are checked against the readers already pushed, so the second of two
                // same-named entries is the one reported.
                if (config.reader(reader.name) != nullptr)
                    config_error(entry, "duplicate reader name \"" + reader.name + "\"");
                // insert's second is false when the port is already in the set, so two rf readers
                // on COM1 fail at the second.
                if (reader.kind == frontdesk::ReaderKind::rf && !ports.insert(reader.port).second)
                    config_error(entry, "port " + reader.port + " is given to two readers");
                if (reader.kind == frontdesk::ReaderKind::contact) {
                    if (contact_seen)
                        config_error(entry, "there is one contact reader; \"" + reader.name +
                                                "\" would be a second");
                    contact_seen = true;
                }
                config.readers.push_back(std::move(reader));
            }
        } else {
            // Every module whose key matches parses the node, and the last one's settings stay in
            // extra. A key no module claims fails at the key's own line.
            bool owned = false;
            for (const auto& module : modules)
                if (module.key == k) {
                    config.extra[k] = module.parse(value, folder);
                    owned = true;
                }
            if (!owned) key_error(key, "unknown key '" + k + "'");
        }
    }
    // Exactly one of tls_certificate and tls_key is an error, reported at whichever of the two is
    // present.
    if ((cert == nullptr) != (key_node == nullptr))
        config_error(cert != nullptr ? *cert : *key_node,
                     "tls_certificate and tls_key go together");
    if (names_node != nullptr && !config.tls())
        config_error(*names_node, "tls_names needs tls_certificate and tls_key");
    if (!config.tls() && !is_loopback(config.listen_host))
        config_error(*doc.get("listen"), "listening on " + config.listen_host +
                                             " needs TLS (tls_certificate and tls_key); "
                                             "without them keycardd listens on the loopback only");
    // A module key that is present in the file and supplies readers counts as readers, so such a
    // file may have no [[reader]].
    bool readers_elsewhere = false;
    for (const auto& module : modules)
        readers_elsewhere =
            readers_elsewhere || (module.supplies_readers && config.extra.count(module.key));
    // No node stands for a missing section, so this message names only the file.
    if (config.readers.empty() && !readers_elsewhere)
        throw ConfigError(file.string() + ": no [[reader]] is configured");
    // The module checks run last, and only for keys present in the file, so they see every reader
    // and the room map. They may also change config.
    for (const auto& module : modules)
        if (module.check && config.extra.count(module.key))
            module.check(config.extra.at(module.key), config);
    return config;
}

// Seeds are written as "0x%X", so crc8_seed = 90 gives "0x5A". Only contact readers add
// MWIC_READER and MWIC_CARD, and an empty field adds nothing, leaving the environment's value.
std::vector<std::pair<std::string, std::string>> library_environment(const Config& config) {
    std::vector<std::pair<std::string, std::string>> settings;
    auto hex = [](std::uint32_t value) {
        // 16 bytes hold "0x", up to 8 hex digits of a 32-bit value and the terminator.
        char text[16];
        std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
        return std::string(text);
    };
    if (config.crc8_seed) settings.emplace_back("BRISAL_CRC8_SEED", hex(*config.crc8_seed));
    if (config.crc16_seed) settings.emplace_back("BRISAL_CRC16_SEED", hex(*config.crc16_seed));
    for (const auto& reader : config.readers) {
        if (reader.kind != frontdesk::ReaderKind::contact) continue;
        if (!reader.source.empty()) settings.emplace_back("MWIC_READER", reader.source);
        if (!reader.card_image.empty())
            settings.emplace_back("MWIC_CARD", reader.card_image.string());
    }
    return settings;
}

Config load_config(const std::filesystem::path& file, const std::vector<ConfigKey>& modules) {
    // Binary mode avoids newline translation, so the parser receives the file's bytes unchanged.
    std::ifstream in(file, std::ios::binary);
    if (!in) throw ConfigError(file.string() + ": cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    // bad() catches a read that fails partway. An empty file is read as empty text and then fails
    // parse_config's reader check.
    if (in.bad()) throw ConfigError(file.string() + ": cannot be read");
    return parse_config(text.str(), file, modules);
}

} // namespace keycardd
