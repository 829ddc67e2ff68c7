// The card kinds' one table, and the names of outcomes.
#include "frontdesk_model.h"

namespace frontdesk {
namespace {

// Each card kind has a row holding its name and its two flags.
struct CardRow {
    Card card;
    const char* name;
    bool rf;       // read on the RF reader, else on the contact reader
    bool key_card; // carries a guest key record
};
// This table is the only place these names and flags are listed. A Card value with no row gets
// "unknown card" and false for both flags.
constexpr CardRow kCardRows[] = {
    {Card::em4150, "em4150", true, true},
    {Card::t5557, "t5557", true, true},
    {Card::sle4442, "sle4442", false, true},
    {Card::at24c64, "at24c64", false, false},
};

// This is a linear search; a value with no row gives nullptr.
const CardRow* row_of(Card card) noexcept {
    for (const auto& row : kCardRows)
        if (row.card == card) return &row;
    return nullptr;
}

} // namespace

const char* card_name(Card card) noexcept {
    const CardRow* row = row_of(card);
    return row != nullptr ? row->name : "unknown card";
}

// The name must match a table name exactly, including case.
std::optional<Card> parse_card(std::string_view name) noexcept {
    for (const auto& row : kCardRows)
        if (name == row.name) return row.card;
    return std::nullopt;
}

bool is_rf_card(Card card) noexcept {
    const CardRow* row = row_of(card);
    return row != nullptr && row->rf;
}

bool holds_key(Card card) noexcept {
    const CardRow* row = row_of(card);
    return row != nullptr && row->key_card;
}

const char* outcome_name(Outcome outcome) noexcept {
    switch (outcome) {
    case Outcome::ok:
        return "ok";
    case Outcome::failed:
        return "failed";
    case Outcome::not_verified:
        return "not verified";
    case Outcome::no_card:
        return "no card";
    case Outcome::cancelled:
        return "cancelled";
    case Outcome::bad_input:
        return "bad input";
    case Outcome::unreachable:
        return "unreachable";
    case Outcome::bad_checksum:
        return "bad checksum";
    }
    // This is reached only for an Outcome value outside the enumerators listed above.
    return "unknown outcome";
}

} // namespace frontdesk
