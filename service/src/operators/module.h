// Operators and the journal's upkeep as a module of the service: it decides
// who calls each route (the token_file token is the principal "service", an
// operator's token or page session that operator), serves the page's
// sign-in (POST, GET and DELETE /v1/session), journals a name locked by
// failed sign-ins, and keeps the journal's size. Its top-level keys in
// keycardd.toml:
//
//   clerk_card_types = [1]        # the card types a clerk may encode
//   session_idle_minutes = 480    # a page session ends after this long unused (0.5: 30 s)
//   journal_keep_days = 3650      # absent: keep every entry
//
// With journal_keep_days, entries older than that many days are exported
// (jsonl, beside the journal: journal-dropped-YYYYMMDDTHHMMSSZ.jsonl) and
// then dropped, at the start and once a day; the chain verifies from the
// anchor the drop records.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "extensions.h"

namespace keycardd {

/// The module's settings, with their defaults.
struct AccessSettings {
    std::vector<int> clerk_card_types{1};
    std::chrono::seconds session_idle{std::chrono::minutes(480)};
    std::optional<int> journal_keep_days; ///< none: keep every entry
};

/// The settings in `config` (the defaults for keys it lacks).
AccessSettings access_settings(const Config& config);

/// The module: its config keys, who calls, the sign-in, the journal's upkeep.
Extension access_extension();

} // namespace keycardd
