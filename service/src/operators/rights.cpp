#include "rights.h"

#include <algorithm>
#include <array>

namespace keycardd {

namespace {

//                                        clerk  manager auditor
constexpr std::array kRights{
    Right{Operation::encode_key, /*     */ true, true, false},
    Right{Operation::issue_card, /*     */ false, true, false},
    Right{Operation::read_card, /*      */ true, true, false},
    Right{Operation::cancel_wait, /*    */ true, true, false},
    Right{Operation::list_readers, /*   */ true, true, false},
    Right{Operation::read_journal, /*   */ true, true, true},
    Right{Operation::export_journal, /* */ false, false, true},
    Right{Operation::verify_journal, /* */ false, false, true},
};

const Right* find_right(Operation op) {
    for (const auto& r : kRights)
        if (r.operation == op) return &r;
    return nullptr;
}

std::string with_article(Role role) {
    const std::string name = role_name(role);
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
    return "?";
}

std::optional<Role> operator_role_from_name(std::string_view name) {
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

std::span<const Right> rights_table() {
    return kRights;
}

Decision check_right(Role role, Operation op, std::optional<int> card_type,
                     std::span<const int> clerk_card_types) {
    if (role == Role::service || role == Role::pms) return {true, {}};
    const Right* right = find_right(op);
    const bool allowed = right != nullptr && (role == Role::clerk     ? right->clerk
                                              : role == Role::manager ? right->manager
                                                                      : right->auditor);
    if (!allowed) return {false, with_article(role) + " may not " + operation_words(op)};
    if (op == Operation::encode_key && role == Role::clerk && card_type &&
        std::find(clerk_card_types.begin(), clerk_card_types.end(), *card_type) ==
            clerk_card_types.end())
        return {false, with_article(role) + " may not encode keys of card type " +
                           std::to_string(*card_type)};
    return {true, {}};
}

} // namespace keycardd
