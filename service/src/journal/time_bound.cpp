// A journal query's time bounds, shared by the HTTP filters and the host's
// journal commands.
#include <cctype>
#include <optional>
#include <string>

#include "operators/admin.h"

namespace keycardd {

namespace {

bool two_digits(const std::string& t, std::size_t at) {
    return at + 2 <= t.size() && std::isdigit(static_cast<unsigned char>(t[at])) &&
           std::isdigit(static_cast<unsigned char>(t[at + 1]));
}

} // namespace

// A journal query's from= or to=: "YYYY-MM-DD[THH:MM[:SS]][Z]" as the UTC text
// the journal stores ("...Z"); a date alone is its first or last second.
std::optional<std::string> journal_time_bound(const std::string& input, bool end_of_day) {
    std::string t = input;
    if (!t.empty() && (t.back() == 'Z' || t.back() == 'z')) t.pop_back();
    // YYYY-MM-DD, then optionally THH:MM and :SS.
    const bool date = t.size() >= 10 && two_digits(t, 0) && two_digits(t, 2) && t[4] == '-' &&
                      two_digits(t, 5) && t[7] == '-' && two_digits(t, 8);
    if (!date) return std::nullopt;
    if (t.size() == 10) return t + (end_of_day ? "T23:59:59Z" : "T00:00:00Z");
    const bool minutes = t.size() >= 16 && (t[10] == 'T' || t[10] == ' ') && two_digits(t, 11) &&
                         t[13] == ':' && two_digits(t, 14);
    if (!minutes) return std::nullopt;
    t[10] = 'T';
    if (t.size() == 16) return t + (end_of_day ? ":59Z" : ":00Z");
    if (t.size() == 19 && t[16] == ':' && two_digits(t, 17)) return t + "Z";
    return std::nullopt;
}

} // namespace keycardd
