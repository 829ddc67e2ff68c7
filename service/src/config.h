// keycardd's configuration: one TOML file. A bad file stops the start with a
// message that names the file and line.
//
//   listen = "127.0.0.1:8787"          # address:port; loopback unless TLS is set
//   token_file = "/var/lib/keycardd/token"         # default: in the state folder,
//   journal = "/var/lib/keycardd/journal.sqlite"   # C:\ProgramData\KeycardKit on Windows
//   card_wait_ms = 15000               # how long an operation waits for a card
//   queue_limit = 64                   # requests waiting per reader
//   queue_wait_ms = 60000              # how long a request may wait for its reader
//   http_threads = 128                 # requests handled at once (connections cost none)
//   tls_certificate = "cert.pem"       # both or neither; needed off the loopback
//   tls_key = "key.pem"
//   tls_names = ["frontdesk.hotel.lan"] # host names the service answers for besides
//                                      # its listen address and the loopback's
//
//   [[reader]]
//   name = "desk-rf"                   # letters, digits, '-', '_' (it appears in URLs)
//   kind = "rf"                        # "rf": the RF reader on a COM port
//   port = "COM1"                      # COM1 to COM9
//
//   [[reader]]
//   name = "desk-contact"
//   kind = "contact"                   # the contact reader (at most one)
//   source = "image"                   # "image", "pcsc" or "pcsc:NAME" (else MWIC_READER)
//   card_image = "guest.json"          # the stand-in's card (else MWIC_CARD)
//
//   [site_key]                         # the card password's seeds (else BRISAL_CRC8_SEED,
//   crc8_seed = 0x5A                   # BRISAL_CRC16_SEED or the build's)
//   crc16_seed = 0x1021
//
// The settings the kit's libraries otherwise take from the environment are
// here too, because a Windows service does not get the operator's
// environment; library_environment() hands them to the libraries.
//
//   [rooms]                            # the hotel's room numbers, for every front end
//   file = "rooms.csv"                 # "NUMBER,area,floor,room" lines; without it,
//                                      # 1205 is floor 12, room 5, area 1
//
// Relative paths are taken from the config file's folder. Other top-level
// keys belong to the service's optional modules (extensions.h), which parse
// their own part; any other key is an error.
#pragma once

#include <any>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <toml++/toml.h>
#include <vector>

#include "frontdesk_model.h"

namespace keycardd {

/// A configuration error; what() is "FILE:LINE: sentence" (or "FILE: ...").
class ConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// Throws ConfigError naming `node`'s file and line.
[[noreturn]] void config_error(const toml::node& node, const std::string& message);

/// A reader's kind as the config and the API spell it: "rf" (the RF reader on
/// a COM port) or "contact" (the contact reader: a card image or PC/SC, by its
/// own settings).
const char* reader_kind_name(frontdesk::ReaderKind kind);

/// One [[reader]] entry.
struct ReaderConfig {
    std::string name;
    frontdesk::ReaderKind kind = frontdesk::ReaderKind::rf;
    std::string port; ///< "COM1" to "COM9" for rf; empty for contact
    /// contact: "image", "pcsc" or "pcsc:NAME" (MWIC_READER); empty: the environment's
    std::string source;
    /// contact, from a card image: the image (MWIC_CARD); empty: the environment's
    std::filesystem::path card_image;
};

struct Config;

/// A top-level key owned by an optional module: `parse` checks the key's node
/// (throwing ConfigError through config_error on a fault) and returns the
/// module's own settings, kept in Config::extra under the key.
struct ConfigKey {
    std::string key;
    std::function<std::any(const toml::node& node, const std::filesystem::path& folder)> parse;
    /// Optional: checks the module's settings against the whole configuration
    /// (its readers, say) once the file is read, and may settle what the
    /// service shares (a module's own rooms file becomes the room map).
    /// Throws ConfigError.
    std::function<void(const std::any& settings, Config& config)> check = {};
    /// True when the key brings readers of its own (the desks' readers at a
    /// site), so a file with it needs no [[reader]].
    bool supplies_readers = false;
};

/// The whole configuration, checked.
struct Config {
    std::filesystem::path file; ///< the file it came from
    std::string listen_host = "127.0.0.1";
    int listen_port = 8787;
    bool listen_given = false; ///< the file has a listen key (a desk without one opens no socket)
    /// Default: "token" and "journal.sqlite" in platform::default_state_folder().
    std::filesystem::path token_file;
    std::filesystem::path journal;
    /// [site_key]: the card password's seeds; absent: the environment's or the build's.
    std::optional<std::uint32_t> crc8_seed;
    std::optional<std::uint32_t> crc16_seed;
    std::chrono::milliseconds card_wait{15000};
    std::size_t queue_limit = 64;
    std::chrono::milliseconds queue_wait{60000};
    int http_threads = 128;
    std::filesystem::path tls_certificate; ///< empty: plain HTTP
    std::filesystem::path tls_key;
    /// Host names requests may carry besides the listen address, localhost,
    /// 127.0.0.1 and [::1] (the names the certificate is for).
    std::vector<std::string> tls_names;
    std::vector<ReaderConfig> readers;
    /// The rooms file the room map came from; empty: the rule.
    std::filesystem::path rooms_file;
    /// The hotel's room numbers, the one map of every front end.
    frontdesk::RoomMap rooms;
    /// Settings of optional modules, by their top-level key (absent keys are absent).
    std::map<std::string, std::any> extra;

    /// The reader called `name`, or null.
    const ReaderConfig* reader(const std::string& name) const;
    /// The module settings under `key` as T, or null when the key was not in the file.
    template <class T> const T* extra_as(const std::string& key) const {
        auto it = extra.find(key);
        return it == extra.end() ? nullptr : std::any_cast<T>(&it->second);
    }
    bool tls() const { return !tls_certificate.empty(); }
};

/// True for addresses that stay on this machine (127.0.0.0/8, ::1, localhost).
bool is_loopback(const std::string& host);

/// Reads and checks `text` as the file `file`. `modules` name the extra
/// top-level keys allowed. Throws ConfigError.
Config parse_config(std::string_view text, const std::filesystem::path& file,
                    const std::vector<ConfigKey>& modules = {});

/// The environment variables the kit's libraries read that the config sets,
/// as (name, value): BRISAL_CRC8_SEED and BRISAL_CRC16_SEED from [site_key],
/// MWIC_READER and MWIC_CARD from the contact reader's source and card_image.
/// The service sets them in its own environment before it opens a reader.
std::vector<std::pair<std::string, std::string>> library_environment(const Config& config);

/// Reads the file and parses it as parse_config does. Throws ConfigError (also
/// when the file cannot be read).
Config load_config(const std::filesystem::path& file, const std::vector<ConfigKey>& modules = {});

} // namespace keycardd
