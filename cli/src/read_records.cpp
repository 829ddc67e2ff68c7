// read-records: the header and records of a data card.
#include "command.h"

namespace keycard_cli {
namespace {

void add_options(CLI::App& sub, Options& o) {
    add_card_options(sub, o);
    add_reader_options(sub, o);
    // --first is passed through to read_records without a range check.
    sub.add_option("--first", o.first, "first record number")->capture_default_str();
    sub.add_option("--count", o.count, "most records to read (0 to 1015; 0 reads the header alone)")
        ->capture_default_str();
}

void run(const Options& o, const CLI::App&) {
    using frontdesk::Card;
    const Card card = card_option(o.card, {Card::em4150, Card::at24c64});
    // The message gives kMaxRecordCount's value as 1015. The check runs before open_reader, so a
    // bad --count touches no reader.
    if (o.count < 0 || o.count > frontdesk::kMaxRecordCount)
        fail("--count " + std::to_string(o.count) + ": must lie in 0 to 1015", kExitBadInput);
    const auto reader = open_reader(o, card);
    const frontdesk::RecordsRead r =
        frontdesk::read_records(*reader, card, o.first, o.count, wait_option(o));
    nlohmann::json list = nlohmann::json::array();
    // Each record read becomes one upper-case hex string in the JSON array.
    for (const auto& record : r.records)
        list.push_back(hex(record.data(), record.size()));
    // count is the number of records actually returned, which can be fewer than --count.
    const nlohmann::json out{{"command", "read-records"},
                             {"card", o.card},
                             {"card_uid", r.card_uid},
                             {"first", r.first},
                             {"count", r.records.size()},
                             {"header", hex(r.header.data(), r.header.size())},
                             {"records", list}};
    // Plain output numbers each record from r.first, the first record number that the read
    // returned, plus its index.
    if (!o.as_json) {
        std::printf("  header       %s\n", hex(r.header.data(), r.header.size()).c_str());
        for (std::size_t i = 0; i < r.records.size(); ++i)
            std::printf("  record %-5d %s\n", r.first + static_cast<int>(i),
                        hex(r.records[i].data(), r.records[i].size()).c_str());
    }
    // The header and records are printed before report, so whatever was read is still shown when
    // report then ends the command with a failure exit.
    report(out, o, r.result, "read-records");
}

} // namespace

const Command& read_records_command() {
    static const Command command{"read-records", "read data-card records (em4150|at24c64)",
                                 add_options, run};
    return command;
}

} // namespace keycard_cli
