// write-key: a guest key from the form's field texts, written and verified.
#include <cstdio>
#include <iostream>

#include "command.h"

namespace keycard_cli {
namespace {

using nlohmann::json;

// Which option carries each field, for messages that name what the user typed.
struct FieldOption {
    const char* option;
    tovix::Field field;
};

// Builds the message from the option, the text exactly as typed and the field's name, then exits
// through fail with kExitBadInput. The callers below depend on it never returning. For --room 256
// the message begins "--room '256': field room number: Overflow".
[[noreturn]] void bad_field(const char* option, const std::string& text, tovix::Field field,
                            const std::string& reason) {
    fail(std::string(option) + " '" + text + "': field " + tovix::field_name(field) + ": " + reason,
         kExitBadInput);
}

// Converts one byte field. On failure the reason is the status text plus a range hint: " (0 to
// 255)" for Overflow and " (not a number)" for any other status. Only --floor-count passes strict
// as true, so it alone goes through strict_byte.
int byte_field(const char* option, const std::string& text, tovix::Field field, bool strict) {
    const tovix::ByteResult r = strict ? tovix::strict_byte(text) : tovix::lenient_byte(text);
    if (r.status != tovix::ConversionStatus::Ok)
        bad_field(option, text, field,
                  std::string(tovix::status_text(r.status)) +
                      (r.status == tovix::ConversionStatus::Overflow ? " (0 to 255)"
                                                                     : " (not a number)"));
    return r.value;
}

frontdesk::DateTime date_field(const char* option, const std::string& text, tovix::Field field) {
    const auto v = tovix::parse_date_time(text);
    // A text that parses but carries no date is refused as well, so a bare HH:NN is a type
    // mismatch for the validity dates.
    if (!v || !v->has_date)
        bad_field(option, text, field, "Type mismatch (not a date, use YY-MM-DD HH:NN)");
    return {v->year, v->month, v->day, v->hour, v->minute};
}

frontdesk::TimeOfDay time_field(const char* option, const std::string& text, tovix::Field field) {
    // has_date is not checked here, so a text that also has a date parses too, and only its hour
    // and minute are kept.
    const auto v = tovix::parse_date_time(text);
    if (!v) bad_field(option, text, field, "Type mismatch (not a time, use HH:NN)");
    // v is dereferenced only after bad_field has handled the empty case, and bad_field never
    // returns.
    return {v->hour, v->minute};
}

// The typed key of the field texts, converted as the form converts them; a
// text that does not convert names its option, the field and the reason.
// `clock` set: the key is checked as one to issue now.
frontdesk::Key key_from(const tovix::KeyFields& f, const frontdesk::Clock* clock) {
    using tovix::Field;
    frontdesk::Key key;
    // The fields convert in this order. When several texts are bad, the first bad one in this
    // order is the one reported.
    key.card_type = byte_field("--card-type", f.card_type, Field::CardType, false);
    std::string hotel = f.hotel;
    // Trims spaces and tabs at both ends, so " ABCDEF " becomes "ABCDEF". For an all-blank text,
    // find_first_not_of gives npos and the first erase empties the string. The second erase then
    // starts from npos + 1, which is 0, and the result is an empty string.
    hotel.erase(0, hotel.find_first_not_of(" \t"));
    hotel.erase(hotel.find_last_not_of(" \t") + 1);
    key.hotel = hotel;
    key.area = byte_field("--area", f.area, Field::Area, false);
    key.floor = byte_field("--floor", f.floor, Field::Floor, false);
    key.room = byte_field("--room", f.room, Field::Room, false);
    key.card_serial = byte_field("--card-serial", f.card_serial, Field::CardSerial, false);
    key.valid_from = date_field("--from", f.start_date, Field::StartDate);
    key.valid_to = date_field("--to", f.end_date, Field::EndDate);
    key.time_from = time_field("--time-from", f.start_time, Field::StartTime);
    key.time_to = time_field("--time-to", f.end_time, Field::EndTime);
    key.floor_count = byte_field("--floor-count", f.floor_count, Field::FloorCount, true);
    // With a clock the key is also checked against the current time, and that is how a passed end
    // of validity is refused. Without a clock only the key's own values are checked.
    if (auto error = clock ? frontdesk::validate(key, *clock) : frontdesk::validate(key)) {
        // Errors on only three fields are tied back to an option and the text the user typed: the
        // hotel and the two validity dates. An example is "--hotel '3330': field hotel: must be
        // six hexadecimal digits". For the hotel the quoted text is the untrimmed one.
        static const std::pair<frontdesk::KeyField, std::pair<const char*, const std::string*>>
            options[] = {
                {frontdesk::KeyField::hotel, {"--hotel", &f.hotel}},
                {frontdesk::KeyField::valid_from, {"--from", &f.start_date}},
                {frontdesk::KeyField::valid_to, {"--to", &f.end_date}},
            };
        for (const auto& [field, option] : options)
            if (field == error->field())
                fail(std::string(option.first) + " '" + *option.second + "': field " +
                         frontdesk::key_field_name(field) + ": " + error->reason(),
                     kExitBadInput);
        // An error on any other field is reported with the error's own text and no option name.
        fail(error->what(), kExitBadInput);
    }
    return key;
}

// The options set with capture_default_str show the form's initial text as their default in help.
// --room-number, --rooms, --from and --to show none.
void add_options(CLI::App& sub, Options& o) {
    add_card_options(sub, o);
    add_reader_options(sub, o);
    auto& f = o.fields;
    sub.add_option("--card-type", f.card_type, "byte 0")->capture_default_str();
    sub.add_option("--hotel", f.hotel, "hotel code, six hex digits")->capture_default_str();
    sub.add_option("--area", f.area)->capture_default_str();
    sub.add_option("--floor", f.floor)->capture_default_str();
    sub.add_option("--room", f.room)->capture_default_str();
    sub.add_option("--room-number", o.room_number,
                   "the hotel's room number (as 1205): sets area, floor and room by the room map");
    sub.add_option("--rooms", o.rooms_file,
                   "rooms file of the room map, NUMBER,area,floor,room lines (default: the rule, "
                   "1205 is floor 12, room 5, area 1)");
    sub.add_option("--card-serial", f.card_serial)->capture_default_str();
    sub.add_option("--floor-count", f.floor_count, "further floors / sub-room number")
        ->capture_default_str();
    sub.add_option("--from", f.start_date,
                   "start of validity, YY-MM-DD HH:NN (default: the current minute)");
    sub.add_option("--to", f.end_date, "end of validity, YY-MM-DD HH:NN (required)");
    sub.add_option("--time-from", f.start_time, "daily window start, HH:NN")->capture_default_str();
    sub.add_option("--time-to", f.end_time, "daily window end, HH:NN")->capture_default_str();
    sub.add_flag("--dry-run", o.dry_run,
                 "print the 24 bytes a write would send (the form's initial dates unless given); "
                 "no reader");
    sub.add_flag("--no-verify", o.no_verify, "do not read the key back after writing it");
}

void run(const Options& o, const CLI::App& sub) {
    using frontdesk::Card;
    // Writing a key accepts only the three card kinds listed here.
    const Card card = card_option(o.card, {Card::em4150, Card::t5557, Card::sle4442});
    // This is a copy because the field texts are rewritten below, by the default start and by the
    // room map, before conversion.
    Options given = o;
    // A dry run keeps the form's initial texts unless they are given. Neither the --to requirement
    // nor the current-minute start applies to it.
    if (!o.dry_run) {
        // The form's initial validity lies in 2006: a key written with it is
        // expired at once. A real write names its end, and starts now.
        if (sub.count("--to") == 0)
            fail("--to is required: the end of validity (YY-MM-DD HH:NN)", kExitBadInput);
        if (sub.count("--from") == 0)
            given.fields.start_date = frontdesk::to_form_text(frontdesk::current_minute());
    }
    std::optional<frontdesk::Place> place;
    // The room number and the three placement bytes exclude each other. The test uses sub.count,
    // so typing --area even with its default value still counts as giving it.
    if (sub.count("--room-number") != 0) {
        for (const char* byte : {"--area", "--floor", "--room"})
            if (sub.count(byte) != 0)
                fail(std::string("--room-number and ") + byte +
                         " both place the key: give the room number or the bytes, not both",
                     kExitBadInput);
        frontdesk::RoomMap rooms;
        try {
            // Without --rooms the default-constructed map is used, and the help text describes it
            // as the rule.
            if (!o.rooms_file.empty()) rooms = frontdesk::RoomMap::from_file(o.rooms_file);
        } catch (const frontdesk::RoomsError& e) {
            fail(std::string("--rooms: ") + e.what(), kExitBadInput);
        }
        place = rooms.find(o.room_number);
        // The message names the rooms file when the map came from one, and otherwise names the
        // rule.
        if (!place)
            fail("--room-number '" + o.room_number + "': " +
                     (rooms.from_file() ? "not a room of " + o.rooms_file
                                        : std::string("not a room number of the rule (floor "
                                                      "and room, as 1205)")),
                 kExitBadInput);
        // The found place overwrites the area, floor and room texts, so key_from converts them
        // like typed bytes. By the rule, 1205 becomes area 1, floor 12, room 5.
        given.fields.area = std::to_string(place->area);
        given.fields.floor = std::to_string(place->floor);
        given.fields.room = std::to_string(place->room);
    } else if (sub.count("--rooms") != 0) {
        // --rooms given alone is refused rather than ignored.
        fail("--rooms goes with --room-number", kExitBadInput);
    }
    // A real write must not issue a key whose end has passed; a dry run
    // touches no card.
    const frontdesk::Clock clock = frontdesk::local_clock;
    // Every input check, here and in key_from, runs before open_reader. Bad input therefore fails
    // with an exit before any reader is opened.
    const frontdesk::Key key = key_from(given.fields, o.dry_run ? nullptr : &clock);
    const json fields = fields_json(given.fields);
    if (o.dry_run) {
        // Byte 23 as the library sets it when it writes.
        const auto sealed = frontdesk::sealed(frontdesk::to_record(key));
        if (!sealed)
            fail("BRISAL_CRC8_SEED or BRISAL_CRC16_SEED is malformed or out of range",
                 kExitBadInput);
        const json out{{"command", "write-key"},
                       {"card", o.card},
                       {"dry_run", true},
                       {"record", hex(sealed->data(), sealed->size())},
                       {"fields", fields}};
        // Plain output is the record hex alone on one line: 48 hex digits for the 24 bytes.
        if (o.as_json)
            std::cout << out.dump() << "\n";
        else
            std::printf("%s\n", hex(sealed->data(), sealed->size()).c_str());
        return;
    }
    const auto reader = open_reader(o, card);
    frontdesk::WriteOptions options;
    // Read-back verification is on unless --no-verify is given.
    options.verify = !o.no_verify;
    options.wait = wait_option(o);
    const frontdesk::KeyWrite w = frontdesk::write_key(*reader, card, key, options);
    json out{{"command", "write-key"}, {"card", o.card},
             {"fields", fields},       {"record", hex(w.record.data(), w.record.size())},
             {"card_uid", w.card_uid}, {"verify", options.verify},
             {"verified", w.verified}};
    // room_number appears in the JSON only when --room-number placed the key.
    if (place) out["room_number"] = o.room_number;
    if (!o.as_json) {
        print_fields(record_fields(w.record));
        std::printf("  record       %s\n", hex(w.record.data(), w.record.size()).c_str());
        // The verified line is printed only when the write's result is ok; report then handles the
        // result.
        if (w.result.ok())
            std::printf("  verified     %s\n",
                        w.verified ? "yes, read back and equal" : "no (--no-verify)");
    }
    report(out, o, w.result, "write-key");
}

} // namespace

// The command is built once, on the first call, and the same object is returned on every call.
const Command& write_key_command() {
    static const Command command{"write-key", "write a guest key (em4150|t5557|sle4442)",
                                 add_options, run};
    return command;
}

} // namespace keycard_cli
