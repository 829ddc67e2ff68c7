// The [pms] section of keycardd's TOML configuration, checked whole: every
// mistake stops the start with a message naming the file and line.
#pragma once

#include <optional>
#include <set>
#include <string>

#include <toml++/toml.h>

#include "pmslink/keys.h"

namespace pmslink {

// Reads the [pms] table of `root` (nullopt when there is none). `file` names
// the configuration in messages and is where a relative rooms path starts.
// `readers` are the names of the configuration's [[reader]] entries; an
// encoder must name one of them. The rooms file is read here. Throws
// ConfigError("FILE:LINE: ...") on an unknown key, a value of the wrong type
// or out of range, a duplicate KC, an unknown reader or card kind, or a bad
// rooms file.
std::optional<Settings> read_settings(const toml::table& root, const std::string& file,
                                      const std::set<std::string>& readers);

} // namespace pmslink
