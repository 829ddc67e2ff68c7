// Who may do what: the roles an operator can hold and one table of the
// operations each role may perform. The HTTP layer, the PMS link and the
// command line all ask here before any card is touched.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace keycardd {

/// What a principal is allowed to be. Operators hold clerk, manager or
/// auditor; `service` is the integration principal (the token_file token) and
/// `pms` the PMS link, both with every right.
enum class Role { clerk, manager, auditor, service, pms };

/// The role's word ("clerk", "manager", "auditor", "service", "pms").
const char* role_name(Role role);

/// The role an operator may be given called `name` (clerk, manager or
/// auditor; the built-in principals are not assignable), or nothing.
std::optional<Role> operator_role_from_name(std::string_view name);

/// Everything a caller can ask of the service, one row each in the rights table.
enum class Operation {
    encode_key,     ///< write a key record (POST /v1/keys, a PMS key request)
    issue_card,     ///< prepare a blank card for the hotel
    read_card,      ///< read a key back (GET /v1/readers/NAME/key)
    cancel_wait,    ///< cancel a wait for a card (POST /v1/readers/NAME/cancel)
    list_readers,   ///< GET /v1/readers
    read_journal,   ///< GET /v1/journal
    export_journal, ///< GET /v1/journal/export, journal export
    verify_journal, ///< journal verify
};

/// The operation in the words a refusal uses ("encode keys", "read cards").
const char* operation_words(Operation op);

/// One row of the rights table: an operation, the HTTP route that asks for
/// it (none for the PMS link's or the host's own), and who may.
struct Right {
    Operation operation;
    const char* method; ///< "GET", "POST"; null when no route asks for it
    const char* path;   ///< "/v1/readers/*/key": '*' stands for one path segment
    bool clerk;
    bool manager;
    bool auditor;
};

/// The whole table, one row per Operation. The built-in principals `service`
/// and `pms` have every right and are not in it.
std::span<const Right> rights_table();

/// The operation the route `method` `path` asks for, or nothing for a route
/// anyone may call (health, sign-in, the page) or no route at all.
std::optional<Operation> route_operation(std::string_view method, std::string_view path);

/// The card types a clerk may encode when the configuration names none.
inline const std::vector<int> kDefaultClerkCardTypes{1};

/// The answer to "may this role do this?".
struct Decision {
    bool allowed = false;
    /// When refused: a sentence naming the role and what it may not do, for
    /// the 403 answer ("a clerk may not encode keys of card type 3").
    std::string refusal;
};

/// Decides whether `role` may perform `op`. For encode_key, `card_type` is
/// the key's card type, checked against `clerk_card_types` for a clerk
/// (managers and the built-in principals may encode any type).
Decision check_right(Role role, Operation op, std::optional<int> card_type = {},
                     std::span<const int> clerk_card_types = kDefaultClerkCardTypes);

} // namespace keycardd
