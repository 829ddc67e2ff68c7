// The [pms] section of keycardd's TOML configuration, checked whole: every
// mistake stops the start with a message naming the file and line.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <toml++/toml.h>

#include "pmslink/keys.h"

namespace keycardd::pms {

// Reads the [pms] table `pms`. Messages name the file the node came from
// (`file` when the node knows none) and its line; a relative rooms path
// starts at `folder`. The rooms file is read here. Throws pmslink::ConfigError
// ("FILE:LINE: ...") on an unknown key, a value of the wrong type or out of
// range, a duplicate KC, an unknown card kind, or a bad rooms file.
pmslink::Settings read_settings(const toml::node& pms, const std::string& file,
                                const std::filesystem::path& folder);

// Checks each encoder's reader against the configuration's readers:
// `takes(reader, card)` returns nullopt when the reader exists and takes that
// card kind, else the reason. Throws pmslink::ConfigError naming the encoder's line.
void check_readers(const pmslink::Settings& settings,
                   const std::function<std::optional<std::string>(const std::string& reader,
                                                                  frontdesk::Card card)>& takes);

} // namespace keycardd::pms
