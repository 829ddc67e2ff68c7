// What every keycard subcommand shares: the options, the readers, the output
// and the exit status.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "frontdesk.h"
#include "tovix/fields.h"

namespace keycard_cli {

// Exit statuses: 0 success, 1 the card operation failed, 2 bad input (named
// before any card is touched), 3 no reader or no card.
inline constexpr int kExitFailed = 1;
inline constexpr int kExitBadInput = 2;
inline constexpr int kExitNoReader = 3;

// Ends the command: the message has gone to stderr.
struct Failure {
    int exit_code;
};

// Writes "keycard: <message>" to stderr and ends the command.
[[noreturn]] void fail(const std::string& message, int exit_code);

// The options of every subcommand; each subcommand registers those it takes.
struct Options {
    std::string card;
    std::string port = "COM1";
    std::string image;
    bool as_json = false;
    double wait_seconds = 0;
    // write-key
    tovix::KeyFields fields = tovix::initial_fields();
    bool dry_run = false;
    bool no_verify = false;
    std::string room_number; // the hotel's room number, placed by the room map
    std::string rooms_file;  // the room map; empty: the floor-and-room rule
    // read-records, mark-data-card, new-card
    std::int32_t first = 0;
    std::int32_t count = 1;
    int sequence = 0;
    std::string serial = "1A2B3C4D";
};

// One subcommand: its name, its help, the options it takes and what it does.
struct Command {
    const char* name;
    const char* help;
    void (*add_options)(CLI::App& sub, Options& o);
    void (*run)(const Options& o, const CLI::App& sub);
};

const Command& write_key_command();
const Command& read_key_command();
const Command& read_records_command();
const Command& mark_data_card_command();
const Command& issue_card_command();
const Command& init_tag_command();
const Command& new_card_command();
const Command& find_reader_command();

// ---- Options shared by several subcommands ----------------------------------

// --card (required), --json, and --wait.
void add_card_options(CLI::App& sub, Options& o);
// --port for the RF reader and --card-image for the contact reader.
void add_reader_options(CLI::App& sub, Options& o);

// The card kind named by --card when it is one of `allowed`; fails with the
// list of allowed names otherwise.
frontdesk::Card card_option(const std::string& name,
                            std::initializer_list<frontdesk::Card> allowed);

// The wait that --wait asks for.
frontdesk::Wait wait_option(const Options& o);

// Opens the reader that serves `card`: the RF reader on --port, or the contact
// reader (its card image from --card-image when given). Fails with exit 3.
std::unique_ptr<frontdesk::Reader> open_reader(const Options& o, frontdesk::Card card);

// ---- Output -------------------------------------------------------------------

// Upper-case hex of bytes.
std::string hex(const std::uint8_t* data, std::size_t n);

// The field texts as JSON members named after the options.
nlohmann::json fields_json(const tovix::KeyFields& fields);
// Prints the fields, one per line.
void print_fields(const tovix::KeyFields& fields);
// The field texts of a record, as the form shows them.
tovix::KeyFields record_fields(const frontdesk::Record& record);

// Prints the result (JSON: adds result, meaning and outcome to `out`) and ends
// the command with the exit status its outcome calls for unless it is ok.
void report(nlohmann::json out, const Options& o, const frontdesk::Result& result,
            const char* what);

} // namespace keycard_cli
