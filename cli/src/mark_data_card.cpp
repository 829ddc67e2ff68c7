// mark-data-card: writes the data-card header.
#include "command.h"

namespace keycard_cli {
namespace {

void add_options(CLI::App& sub, Options& o) {
    add_card_options(sub, o);
    add_reader_options(sub, o);
    sub.add_option("--sequence", o.sequence, "sequence byte (0 to 255)")->capture_default_str();
}

void run(const Options& o, const CLI::App&) {
    using frontdesk::Card;
    const Card card = card_option(o.card, {Card::em4150, Card::at24c64});
    // --sequence is a plain int that is not range-checked during parsing, so the 0 to 255 check
    // happens here, before open_reader, and bad input touches no reader.
    if (o.sequence < 0 || o.sequence > 255)
        fail("--sequence " + std::to_string(o.sequence) + ": must lie in 0 to 255", kExitBadInput);
    const auto reader = open_reader(o, card);
    const frontdesk::Result r = frontdesk::mark_data_card(
        *reader, card, static_cast<std::uint8_t>(o.sequence), wait_option(o));
    report({{"command", "mark-data-card"}, {"card", o.card}, {"sequence", o.sequence}}, o, r,
           "mark-data-card");
}

} // namespace

const Command& mark_data_card_command() {
    static const Command command{"mark-data-card", "write the data-card header (em4150|at24c64)",
                                 add_options, run};
    return command;
}

} // namespace keycard_cli
