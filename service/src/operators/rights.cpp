/*
 * Decides what each role may do and which HTTP route asks for which operation. kRights holds one
 * row per operation, with its method and path pattern and a yes or no for each of the three
 * operator roles. route_operation matches a request against the patterns segment by segment.
 * check_right then looks up the row for the caller's role, and for a clerk encoding keys it also
 * checks the card type against the configured list.
 */
#include "rights.h"

#include <algorithm>
#include <array>

namespace keycardd {

namespace {

// clang-format off
constexpr std::array kRights{
    //    operation                  route                                 clerk  manager auditor
    Right{Operation::encode_key,     "POST", "/v1/keys",                   true,  true,  false},
    Right{Operation::issue_card,     nullptr, nullptr,                     false, true,  false},
    Right{Operation::read_card,      "GET",  "/v1/readers/*/key",          true,  true,  false},
    Right{Operation::cancel_wait,    "POST", "/v1/readers/*/cancel",       true,  true,  false},
    Right{Operation::list_readers,   "GET",  "/v1/readers",                true,  true,  false},
    Right{Operation::read_journal,   "GET",  "/v1/journal",                true,  true,  true},
    Right{Operation::export_journal, "GET",  "/v1/journal/export",         false, false, true},
    Right{Operation::verify_journal, nullptr, nullptr,                     false, false, true},
};
// clang-format on

const Right* find_right(Operation op) {
    // Linear search; the table has one row per operation.
    for (const auto& r : kRights)
        if (r.operation == op) return &r;
    return nullptr;
}

std::string with_article(Role role) {
    const std::string name = role_name(role);
    // Example: "an auditor", "a clerk", "a manager".
    return (role == Role::auditor ? "an " : "a ") + name;
}

} // namespace

const char* role_name(Role role) {
    switch (role) {
    case Role::clerk:
        return "clerk";
    case Role::manager:
        return "manager";
    case Role::auditor:
        return "auditor";
    case Role::service:
        return "service";
    case Role::pms:
        return "pms";
    }
    // Reached only for a value outside the enum.
    return "?";
}

std::optional<Role> operator_role_from_name(std::string_view name) {
    // Only the three operator roles can be named, so "service" and "pms" give nothing.
    for (Role r : {Role::clerk, Role::manager, Role::auditor})
        if (name == role_name(r)) return r;
    return std::nullopt;
}

const char* operation_words(Operation op) {
    switch (op) {
    case Operation::encode_key:
        return "encode keys";
    case Operation::issue_card:
        return "issue cards";
    case Operation::read_card:
        return "read cards";
    case Operation::cancel_wait:
        return "cancel a wait for a card";
    case Operation::list_readers:
        return "list the readers";
    case Operation::read_journal:
        return "read the journal";
    case Operation::export_journal:
        return "export the journal";
    case Operation::verify_journal:
        return "verify the journal";
    }
    return "?";
}

// True when `path` matches `pattern`, segment by segment ('*' is any one).
static bool path_matches(std::string_view pattern, std::string_view path) {
    while (!pattern.empty() && !path.empty()) {
        // The search for '/' starts at index 1, so each segment keeps its own leading slash:
        // "/v1/readers/r2/key" splits into "/v1", "/readers", "/r2", "/key".
        const auto p_end = std::min(pattern.find('/', 1), pattern.size());
        const auto q_end = std::min(path.find('/', 1), path.size());
        const auto p = pattern.substr(0, p_end), q = path.substr(0, q_end);
        if (p != "/*" ? p != q : q.size() < 2) return false;
        pattern.remove_prefix(p_end);
        path.remove_prefix(q_end);
    }
    // Both must be used up, so a trailing slash or an extra segment fails. Example: "/v1/readers/"
    // leaves "/" unmatched.
    return pattern.empty() && path.empty();
}

std::optional<Operation> route_operation(std::string_view method, std::string_view path) {
    for (const auto& r : kRights)
        if (r.method && method == r.method && path_matches(r.path, path)) return r.operation;
    return std::nullopt;
}

std::span<const Right> rights_table() {
    return kRights;
}

Decision check_right(Role role, Operation op, std::optional<int> card_type,
                     std::span<const int> clerk_card_types) {
    // The built-in principals may do every operation, and no table row is consulted for them.
    if (role == Role::service || role == Role::pms) return {true, {}};
    const Right* right = find_right(op);
    // Any role other than clerk or manager reads the auditor column.
    const bool allowed = right != nullptr && (role == Role::clerk     ? right->clerk
                                              : role == Role::manager ? right->manager
                                                                      : right->auditor);
    if (!allowed) return {false, with_article(role) + " may not " + operation_words(op)};
    // Only a clerk encoding with a known card type is limited. Example: with clerk_card_types {1},
    // card type 2 gives "a clerk may not encode keys of card type 2"; without a card type, nothing
    // is checked.
    if (op == Operation::encode_key && role == Role::clerk && card_type &&
        std::find(clerk_card_types.begin(), clerk_card_types.end(), *card_type) ==
            clerk_card_types.end())
        return {false, with_article(role) + " may not encode keys of card type " +
                           std::to_string(*card_type)};
    return {true, {}};
}

} // namespace keycardd
