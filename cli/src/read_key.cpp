// read-key: reads and checks the key record of a card.
#include "command.h"

namespace keycard_cli {
namespace {

void add_options(CLI::App& sub, Options& o) {
    add_card_options(sub, o);
    add_reader_options(sub, o);
}

void run(const Options& o, const CLI::App&) {
    using frontdesk::Card;
    const Card card = card_option(o.card, {Card::em4150, Card::t5557, Card::sle4442});
    const auto reader = open_reader(o, card);
    const frontdesk::KeyRead r = frontdesk::read_key(*reader, card, wait_option(o));
    nlohmann::json out{{"command", "read-key"}, {"card", o.card}, {"card_uid", r.card_uid}};
    // The fields are shown for a valid record and for a bad checksum (the
    // bytes as read), never for a failed read.
    if (r.result.ok() || r.result.outcome == frontdesk::Outcome::bad_checksum) {
        const tovix::KeyFields fields = record_fields(r.record);
        out["fields"] = fields_json(fields);
        out["record"] = hex(r.record.data(), r.record.size());
        if (!o.as_json) {
            print_fields(fields);
            std::printf("  record       %s\n", hex(r.record.data(), r.record.size()).c_str());
        }
    }
    report(out, o, r.result, "read-key");
}

} // namespace

const Command& read_key_command() {
    static const Command command{"read-key", "read and check a key (em4150|t5557|sle4442)",
                                 add_options, run};
    return command;
}

} // namespace keycard_cli
