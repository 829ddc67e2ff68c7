/*
 * Implements the helpers every subcommand shares: registering options, parsing the card kind and
 * the wait, opening the reader, formatting key fields and reporting results. Each error ends the
 * command by writing to stderr and throwing Failure, which main catches and returns as the exit
 * status, so a helper that calls fail never returns normally. open_reader turns the exceptions
 * raised while building a reader into those exits. report is the usual last call of a subcommand:
 * it prints the result, then picks the exit status from the outcome.
 */
#include "command.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "mwic_32.h"
#include "platform/process.h"

namespace keycard_cli {

using nlohmann::json;

void fail(const std::string& message, int exit_code) {
    std::cerr << "keycard: " << message << "\n";
    // Throwing instead of exiting lets the stack unwind, so readers held in unique_ptr are
    // destroyed before main returns the code.
    throw Failure{exit_code};
}

void add_card_options(CLI::App& sub, Options& o) {
    sub.add_option("--card", o.card, "card kind")->required();
    sub.add_flag("--json", o.as_json, "print one JSON object");
    // CLI11 checks the 0 to 3600 range while parsing, so an out-of-range value becomes a parse
    // error (exit 2 in main) before any reader opens.
    sub.add_option("--wait", o.wait_seconds,
                   "wait up to SECONDS for a card to be presented (0: try once)")
        ->check(CLI::Range(0.0, 3600.0))
        ->capture_default_str();
}

void add_reader_options(CLI::App& sub, Options& o) {
    sub.add_option("--port", o.port, "RF reader port: COM1 to COM9, or auto")
        ->capture_default_str();
    sub.add_option("--card-image", o.image, "contact card image (default: MWIC_CARD)");
}

frontdesk::Card card_option(const std::string& name,
                            std::initializer_list<frontdesk::Card> allowed) {
    const auto card = frontdesk::parse_card(name);
    std::string list;
    // The list of names grows while searching, so the message names every allowed kind, joined by
    // '|', only when none matched.
    for (frontdesk::Card a : allowed) {
        if (card == a) return a;
        list += (list.empty() ? "" : "|") + std::string(frontdesk::card_name(a));
    }
    fail("unknown card '" + name + "' for this command (use " + list + ")", kExitBadInput);
}

frontdesk::Wait wait_option(const Options& o) {
    frontdesk::Wait wait;
    // Seconds are rounded to whole milliseconds: 1.2345 s is 1234.5 ms, which llround rounds away
    // from zero to 1235; 0 gives a zero timeout.
    wait.timeout = std::chrono::milliseconds(std::llround(o.wait_seconds * 1000));
    return wait;
}

std::unique_ptr<frontdesk::Reader> open_reader(const Options& o, frontdesk::Card card) {
    try {
        if (!frontdesk::is_rf_card(card)) {
            // MWIC_CARD is set before the ContactReader is built and only when --card-image is
            // given; otherwise any MWIC_CARD already set stays.
            if (!o.image.empty()) platform::set_environment("MWIC_CARD", o.image);
            return std::make_unique<frontdesk::ContactReader>();
        }
        // Any text other than auto is passed as a port name, and a name the reader rejects arrives
        // as invalid_argument.
        if (o.port == "auto")
            return std::make_unique<frontdesk::RfReader>(frontdesk::RfReader::find());
        return std::make_unique<frontdesk::RfReader>(o.port);
    } catch (const std::invalid_argument& e) {
        fail(std::string("--port: ") + e.what() + " (or auto)", kExitBadInput);
    } catch (const frontdesk::ReaderError& e) {
        fail(e.what(), kExitNoReader);
    }
}

std::string hex(const std::uint8_t* data, std::size_t n) {
    return frontdesk::to_hex(data, n);
}

namespace {

// Only trailing spaces are dropped; leading spaces and other blanks stay.
std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

} // namespace

json fields_json(const tovix::KeyFields& f) {
    // In JSON only hotel is trimmed; the other fields are emitted exactly as stored.
    return {{"card_type", f.card_type},
            {"hotel", trimmed(f.hotel)},
            {"area", f.area},
            {"floor", f.floor},
            {"room", f.room},
            {"card_serial", f.card_serial},
            {"floor_count", f.floor_count},
            {"from", f.start_date},
            {"to", f.end_date},
            {"time_from", f.start_time},
            {"time_to", f.end_time}};
}

void print_fields(const tovix::KeyFields& f) {
    const std::pair<const char*, const std::string*> rows[] = {
        {"card type", &f.card_type},
        {"hotel", &f.hotel},
        {"area", &f.area},
        {"floor", &f.floor},
        {"room", &f.room},
        {"card serial", &f.card_serial},
        {"floor count", &f.floor_count},
        {"from", &f.start_date},
        {"to", &f.end_date},
        {"time from", &f.start_time},
        {"time to", &f.end_time},
    };
    // Unlike fields_json, every value is trimmed of trailing spaces here.
    for (const auto& [label, value] : rows)
        std::printf("  %-12s %s\n", label, trimmed(*value).c_str());
}

tovix::KeyFields record_fields(const frontdesk::Record& record) {
    // The record's bytes are copied into a value-initialised KeyRecord, then decoded with the
    // asc_hex and hex_asc converters.
    tovix::KeyRecord bytes{};
    std::copy(record.begin(), record.end(), bytes.begin());
    return tovix::record_to_fields(bytes, {asc_hex, hex_asc});
}

// out is taken by value, so the caller's JSON object is left unchanged.
void report(json out, const Options& o, const frontdesk::Result& result, const char* what) {
    out["result"] = result.code;
    out["meaning"] = result.meaning;
    out["outcome"] = frontdesk::outcome_name(result.outcome);
    if (o.as_json)
        std::cout << out.dump() << "\n";
    else
        std::printf("%s: result %d (%s)\n", what, result.code, result.meaning.c_str());
    // Flushing before fail writes to stderr keeps the result line ahead of the error message.
    std::fflush(stdout);
    switch (result.outcome) {
    case frontdesk::Outcome::ok:
        return;
    case frontdesk::Outcome::bad_input:
        fail(std::string(what) + ": " + result.meaning, kExitBadInput);
    // A missing card or reader gives exit 3, the same as open_reader's failures; every outcome
    // other than ok, bad_input and no_card gives exit 1.
    case frontdesk::Outcome::no_card:
        fail(std::string(what) + " failed: result " + std::to_string(result.code) + " (" +
                 result.meaning + ")",
             kExitNoReader);
    default:
        fail(std::string(what) + " failed: result " + std::to_string(result.code) + " (" +
                 result.meaning + ")",
             kExitFailed);
    }
}

} // namespace keycard_cli
