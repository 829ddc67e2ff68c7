// Issuing cards: issue-card gives the card in the reader this installation's
// password through Brisal (the password never reaches this program);
// init-tag is its older name for RF tags; new-card first makes a factory-fresh
// card image for the contact reader stand-in, then issues it.
#include <cstdlib>
#include <iostream>

#include "command.h"
#include "platform/process.h"

namespace keycard_cli {
namespace {

using frontdesk::Card;

void issue(const Options& o, Card card) {
    const auto reader = open_reader(o, card);
    const frontdesk::Issue r = frontdesk::issue_card(*reader, card, wait_option(o));
    nlohmann::json out{{"command", "issue-card"}, {"card", o.card}, {"card_uid", r.card_uid}};
    if (!r.card_uid.empty()) out["serial"] = r.card_uid;
    report(out, o, r.result, "issue-card");
}

void add_issue_options(CLI::App& sub, Options& o) {
    add_card_options(sub, o);
    add_reader_options(sub, o);
}

void run_issue(const Options& o, const CLI::App&) {
    issue(o, card_option(o.card, {Card::em4150, Card::t5557, Card::sle4442}));
}

void add_init_options(CLI::App& sub, Options& o) {
    add_card_options(sub, o);
    sub.add_option("--port", o.port, "RF reader port: COM1 to COM9, or auto")
        ->capture_default_str();
}

void run_init(const Options& o, const CLI::App&) {
    issue(o, card_option(o.card, {Card::em4150, Card::t5557}));
}

// Runs the card tool of the contact reader stand-in (beside this program,
// else on the PATH) with `args`; its own messages go to stderr.
void run_card_tool(const std::vector<std::string>& args) {
    const std::string tool = platform::program_beside_self("mwic-card");
    const int status = platform::run_program(tool, args);
    if (status < 0) fail("cannot run " + tool + " to make the card image", kExitNoReader);
    if (status != 0) fail(tool + " could not make the card image", kExitNoReader);
}

void add_new_options(CLI::App& sub, Options& o) {
    sub.add_option("--card", o.card, "card kind")->required();
    sub.add_option("--card-image", o.image, "card image to write (default: MWIC_CARD)");
    sub.add_option("--serial", o.serial, "SLE4442 serial, 8 hex digits")->capture_default_str();
    sub.add_flag("--json", o.as_json, "print one JSON object");
}

void run_new(const Options& o, const CLI::App&) {
    const Card card = card_option(o.card, {Card::sle4442, Card::at24c64});
    if (card == Card::sle4442 &&
        (o.serial.size() != 8 ||
         o.serial.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos))
        fail("--serial '" + o.serial + "': must be 8 hex digits", kExitBadInput);
    // A real contact reader (MWIC_READER=pcsc...) has a real card: only the
    // stand-in's card image is made here.
    const char* backend = std::getenv("MWIC_READER");
    const bool image_backend =
        backend == nullptr || *backend == '\0' || std::string(backend) == "image";
    std::string path;
    if (image_backend) {
        path =
            !o.image.empty() ? o.image : (std::getenv("MWIC_CARD") ? std::getenv("MWIC_CARD") : "");
        if (path.empty()) fail("name the card image with --card-image or MWIC_CARD", kExitBadInput);
        if (card == Card::sle4442)
            run_card_tool({"new-sle4442", "--force", "--serial", o.serial, path});
        else
            run_card_tool({"new-at24c64", "--force", path});
    }
    Options opened = o;
    opened.image = path;
    if (card == Card::at24c64) {
        // An AT24C64 has no password: a blank card is ready as it is.
        const nlohmann::json out{{"command", "new-card"}, {"card", o.card},
                                 {"image", path},         {"result", 0},
                                 {"meaning", "success"},  {"outcome", "ok"}};
        if (o.as_json)
            std::cout << out.dump() << "\n";
        else
            std::printf("new %s card image: %s\n", o.card.c_str(), path.c_str());
        return;
    }
    const auto reader = open_reader(opened, card);
    const frontdesk::Issue r = frontdesk::issue_card(*reader, card);
    if (!o.as_json && r.result.ok() && !path.empty())
        std::printf("new %s card image: %s\n", o.card.c_str(), path.c_str());
    report({{"command", "new-card"}, {"card", o.card}, {"image", path}, {"card_uid", r.card_uid}},
           o, r.result, "new-card");
}

} // namespace

const Command& issue_card_command() {
    static const Command command{
        "issue-card",
        "give the card in the reader this installation's password (em4150|t5557|sle4442)",
        add_issue_options, run_issue};
    return command;
}

const Command& init_tag_command() {
    static const Command command{
        "init-tag", "give a factory-fresh RF tag this installation's password (em4150|t5557)",
        add_init_options, run_init};
    return command;
}

const Command& new_card_command() {
    static const Command command{
        "new-card",
        "make a factory-fresh contact card (image) and issue it for this installation "
        "(sle4442|at24c64)",
        add_new_options, run_new};
    return command;
}

} // namespace keycard_cli
