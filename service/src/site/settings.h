// The configuration of a site and of its desks.
//
// A site (the one keycardd the PMS and the clerks' browsers talk to) lists the
// front-desk workstations whose readers it may use:
//
//   desk_offline_ms = 15000            # a desk silent this long is offline
//
//   [[desk]]
//   name = "desk-1"                    # letters, digits, '-', '_'
//   token_file = "desks/desk-1.token"  # the desk's own credential (0600, made when missing)
//   readers = ["rf"]                   # optional: listed as offline until the desk connects
//
// A desk names its site; without a listen key it opens no socket at all:
//
//   [site]
//   url = "https://site.hotel.lan:8787"   # http:// only when the site is on the loopback
//   desk = "desk-1"
//   token_file = "desk-1.token"           # a copy of the site's desks/desk-1.token
//   ca_file = "site-ca.pem"               # optional: trust beside the system store
//
// Relative paths start at the config file's folder. Every fault names the
// file and line (ConfigError).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config.h"

namespace keycardd::site {

/// The separator of a desk reader's name at the site: "desk-1:rf".
inline constexpr char kDeskSeparator = ':';

/// One [[desk]] entry at the site.
struct DeskEntry {
    std::string name;
    std::filesystem::path token_file;
    std::vector<std::string> readers; ///< the desk's readers the config names (may be empty)
};

/// The site's side: its desks and when a silent one is offline.
struct SiteSettings {
    std::vector<DeskEntry> desks;
    std::chrono::milliseconds desk_offline{15000};

    /// The desk called `name`, or null.
    const DeskEntry* desk(const std::string& name) const;
};

/// The [site] table of a desk.
struct DeskSettings {
    std::string url;    ///< as written
    bool https = false; ///< the scheme
    std::string host;   ///< without brackets for IPv6
    int port = 0;       ///< 80 or 443 when the URL gives none
    std::string desk;   ///< this desk's name at the site
    std::filesystem::path token_file;
    std::filesystem::path ca_file; ///< empty: the system's trust store only
};

/// True for names fit to be a desk's or a reader's: 1 to 32 letters, digits,
/// '-' or '_'.
bool valid_name(const std::string& name);

/// Splits "desk-1:rf" into desk and reader; false when `name` holds no
/// separator (a local reader) or either part is empty.
bool split_desk_reader(const std::string& name, std::string& desk, std::string& reader);

/// "desk-1" and "rf" joined as the site names the reader.
std::string desk_reader_name(const std::string& desk, const std::string& reader);

/// Parses a site URL: "http://HOST[:PORT]" or "https://HOST[:PORT]", with
/// an optional trailing '/'. Plain http is refused unless HOST is on the
/// loopback. Returns the sentence of the fault, or "" when `out` is filled.
std::string parse_site_url(const std::string& url, DeskSettings& out);

/// The config keys of a site ([[desk]], desk_offline_ms) and of a desk
/// ([site]), for load_config. desk_offline_ms without a [[desk]], a desk
/// reader named twice, or a desk and a [site] in one file are errors.
std::vector<ConfigKey> site_config_keys();

/// The site's settings of a loaded config, or nothing when it has no [[desk]].
std::optional<SiteSettings> site_settings(const Config& config);
/// The desk's settings of a loaded config, or null when it has no [site].
const DeskSettings* desk_settings(const Config& config);

} // namespace keycardd::site
