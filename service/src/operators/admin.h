// The host's commands for operators and the journal, run by
// `keycardd --config FILE operator ...` and `keycardd --config FILE journal ...`
// on the database the configuration names:
//
//   operator add NAME --role clerk|manager|auditor [--password-stdin]
//   operator list
//   operator remove NAME
//   operator token NAME
//   operator password NAME --password-stdin
//   journal verify [--export FILE [--format jsonl|csv]]
//   journal export --format jsonl|csv [--from TIME] [--to TIME] [--output FILE]
//
// A new token is printed once, alone on the last line of standard output.
// A password is read from the first line of standard input, never from the
// command line (where other users could see it).
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace keycardd {

/// Exit statuses of the host's commands.
enum AdminExit {
    admin_ok = 0,      ///< done; for journal verify: the chain holds
    admin_refused = 1, ///< refused or failed (no such operator; the chain is broken)
    admin_usage = 2,   ///< a command line that means nothing
};

/// True when `args` (the words after the options) start a host command:
/// their first word is "operator" or "journal".
bool is_admin_command(const std::vector<std::string>& args);

/// Runs the host command in `args` against the database at `database`.
/// Reads a password from `in`, writes results to `out` and faults to `err`.
/// Returns an AdminExit. Never throws.
int run_admin_command(const std::vector<std::string>& args, const std::filesystem::path& database,
                      std::istream& in, std::ostream& out, std::ostream& err);

/// A time given on the command line or in a query ("2026-12-13",
/// "2026-12-13T02:10", "2026-12-13T02:10:00", each with or without a
/// trailing "Z"; UTC) as the journal writes times. A date alone means its
/// first second, or its last when `end_of_day`. Nothing when the text has
/// another shape.
std::optional<std::string> journal_time_bound(const std::string& text, bool end_of_day);

} // namespace keycardd
