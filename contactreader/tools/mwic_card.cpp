// mwic-card: creates, inspects and edits the card images of the virtual
// contact reader. Every change reaches the file by the same atomic replace
// that the reader library uses.
#include <CLI/CLI.hpp>

#include <iostream>
#include <random>
#include <stdexcept>
#include <string>

#include "card.h"
#include "hex.h"
#include "image.h"
#include "platform/card_file.h"

namespace {

using mwic::Card;
using mwic::CardType;

// A failure that ends the program with a message and exit status 1.
struct ToolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parses text as exactly N bytes of hex for a fixed-size field. With N = 3 for the PSC, "FFFFFF"
// gives {FF, FF, FF}. "FFFF", or any text parse_hex rejects, throws a ToolError that names the
// option and asks for 6 hex digits.
template <std::size_t N>
std::array<std::uint8_t, N> hex_field(const std::string& text, const char* what) {
    const auto bytes = mwic::parse_hex(text);
    if (!bytes || bytes->size() != N) {
        throw ToolError(std::string(what) + " must be " + std::to_string(2 * N) +
                        " hex digits, got \"" + text + "\"");
    }
    std::array<std::uint8_t, N> out{};
    // The size check above makes the parsed bytes exactly N long, so the copy fills out completely
    // and never runs past it.
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

std::array<std::uint8_t, 4> random_serial() {
    std::random_device source;
    std::array<std::uint8_t, 4> serial{};
    // A serial of all 00 or all FF counts as blank to the key-card library.
    do {
        // Each byte keeps only the low 8 bits of one random_device draw; a rejected serial is
        // redrawn whole, which happens for just 2 of the 2^32 possible values.
        for (auto& byte : serial)
            byte = static_cast<std::uint8_t>(source() & 0xFF);
    } while (serial == std::array<std::uint8_t, 4>{} ||
             serial == std::array<std::uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF});
    return serial;
}

// Turns a string of 0 and 1 into the SLE4442 protection mask, where character i sets bit i. For
// example, "1" followed by 31 "0" gives 0x00000001: only byte 0 is writable. Both the length and
// the alphabet are checked before any bit is set.
std::uint32_t protection_bits(const std::string& text) {
    if (text.size() != mwic::kSle4442ProtectedSpan || text.find_first_not_of("01") != text.npos) {
        throw ToolError("--protection must be 32 characters 0 or 1 (byte 0 first, 1 writable)");
    }
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '1') bits |= 1u << i;
    }
    return bits;
}

// Reads and parses a card image, giving each read outcome its own message so that a missing file
// and an unreadable one are told apart. A parse failure carries the reason that image_from_text
// fills in.
Card load(const std::string& path) {
    std::string text;
    switch (mwic::platform::read_file(path, text)) {
    case mwic::platform::ReadResult::missing:
        throw ToolError(path + ": no such card image");
    case mwic::platform::ReadResult::failed:
        throw ToolError(path + ": cannot be read");
    case mwic::platform::ReadResult::ok:
        break;
    }
    std::string reason;
    auto card = mwic::image_from_text(text, &reason);
    if (!card) throw ToolError(path + ": not a card image: " + reason);
    return *card;
}

// The existence check runs before the write, so new-sle4442 and new-at24c64 without --force stop
// without touching an existing file. Edits pass must_be_new as false and always replace the file.
void save(const std::string& path, const Card& card, bool must_be_new) {
    if (must_be_new && mwic::platform::file_exists(path)) {
        throw ToolError(path + ": exists already (--force replaces it)");
    }
    if (!mwic::platform::replace_file(path, mwic::image_to_text(card))) {
        throw ToolError(path + ": cannot be written");
    }
}

// Prints the card type first. For SLE4442 cards it then prints the serial, the counter with its
// tries left, the lock state, the PSC unless it is hidden, and the protection bits. For every card
// it ends with the memory, one line per kImageBytesPerLine bytes.
void dump(const std::string& path, bool show_psc) {
    const Card card = load(path);
    std::cout << "type: " << mwic::card_type_name(card.type) << "\n";
    if (card.type == CardType::sle4442) {
        // tries_left turns the raw counter into a count of tries. Zero is shown as locked, since
        // the card then stays read-only.
        const int tries = mwic::tries_left(card.error_counter);
        std::cout << "serial (bytes 28-31): "
                  << mwic::to_hex(card.memory.data() + mwic::kSle4442SerialOffset, 4) << "\n"
                  << "error counter: " << static_cast<int>(card.error_counter) << " (" << tries
                  << (tries == 1 ? " try" : " tries") << " left)\n"
                  << "locked: "
                  << (tries == 0 ? "yes, read-only for ever" : "no, writable after the PSC") << "\n"
                  << "psc: "
                  << (show_psc ? mwic::to_hex(card.psc.data(), card.psc.size())
                               : std::string("hidden (--show-psc shows it)"))
                  << "\n"
                  << "protection (bytes 0-31, 1 writable): ";
        // Bit i is printed as character i, the same order protection_bits reads, so this line can
        // be given back to --protection unchanged.
        for (int i = 0; i < mwic::kSle4442ProtectedSpan; ++i) {
            std::cout << (((card.protection >> i) & 1u) ? '1' : '0');
        }
        std::cout << "\n";
    }
    std::cout << "memory:\n";
    // Each line prints kImageBytesPerLine bytes starting at at, so the memory size is expected to
    // be a whole number of lines.
    for (std::size_t at = 0; at < card.memory.size(); at += mwic::kImageBytesPerLine) {
        // The address is split high byte first so to_hex gives four digits; at = 0x1FE0 prints
        // "1FE0".
        const std::uint8_t address[2] = {static_cast<std::uint8_t>(at >> 8),
                                         static_cast<std::uint8_t>(at & 0xFF)};
        std::cout << mwic::to_hex(address, 2);
        for (int i = 0; i < mwic::kImageBytesPerLine; ++i) {
            std::cout << ' ' << mwic::to_hex(&card.memory[at + static_cast<std::size_t>(i)], 1);
        }
        std::cout << "\n";
    }
}

// Declares all subcommands, parses the arguments and runs the one that was given. A CLI11 parse
// error, including --help, goes to app.exit, which prints and returns CLI11's status. A ToolError
// prints a message and returns 1.
int run(int argc, char** argv) {
    CLI::App app{"Creates and inspects card images of the virtual contact reader (mwic_32)."};
    app.require_subcommand(1);

    // file and force are shared by several subcommands; this works because only one subcommand
    // runs per invocation.
    std::string file;
    bool force = false;
    // "random" is checked before hex parsing. Any other value must be 8 hex digits.
    std::string serial = "random";
    std::string psc = "FFFFFF";
    // The default is 32 "0" characters, which leaves all of bytes 0 to 31 protected.
    std::string protection(mwic::kSle4442ProtectedSpan, '0');
    auto* new_sle = app.add_subcommand("new-sle4442", "Create a blank SLE4442 card image.");
    new_sle->add_option("FILE", file, "card image to create")->required();
    new_sle->add_option("--serial", serial, "card serial, bytes 28-31: 8 hex digits or random")
        ->capture_default_str();
    new_sle->add_option("--psc", psc, "security code: 6 hex digits")->capture_default_str();
    new_sle
        ->add_option("--protection", protection,
                     "protection bits of bytes 0-31: 32 characters, 1 writable, 0 protected")
        ->capture_default_str();
    new_sle->add_flag("--force", force, "replace an existing file");

    auto* new_c64 = app.add_subcommand("new-at24c64", "Create a blank AT24C64 card image.");
    new_c64->add_option("FILE", file, "card image to create")->required();
    new_c64->add_flag("--force", force, "replace an existing file");

    bool show_psc = false;
    auto* dump_cmd = app.add_subcommand("dump", "Show a card image: type, counter, memory.");
    dump_cmd->add_option("FILE", file, "card image")->required();
    dump_cmd->add_flag("--show-psc", show_psc, "also show the security code");

    std::string new_psc;
    auto* set_psc = app.add_subcommand("set-psc", "Change an SLE4442 card's security code.");
    set_psc->add_option("FILE", file, "card image")->required();
    set_psc->add_option("PSC", new_psc, "6 hex digits")->required();

    int counter = 0;
    auto* set_counter =
        app.add_subcommand("set-counter", "Set an SLE4442 card's error counter (7: three tries).");
    set_counter->add_option("FILE", file, "card image")->required();
    // CLI::Range rejects values outside 0 to 7 while parsing, so the later cast to uint8_t keeps
    // the value exactly.
    set_counter->add_option("VALUE", counter, "0 to 7")->required()->check(CLI::Range(0, 7));

    int offset = 0;
    std::string data;
    auto* write = app.add_subcommand(
        "write", "Write bytes into card memory as a card programmer does: no PSC, no protection.");
    write->add_option("FILE", file, "card image")->required();
    write->add_option("OFFSET", offset, "first byte address")->required();
    write->add_option("HEX", data, "bytes as hex digits")->required();

    auto* path = app.add_subcommand("path", "Print the card image auto_init opens now.");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }

    try {
        // A subcommand pointer tests true when that subcommand was given. With
        // require_subcommand(1), exactly one branch below runs.
        if (*new_sle) {
            const auto serial_bytes =
                serial == "random" ? random_serial() : hex_field<4>(serial, "--serial");
            save(file,
                 mwic::new_sle4442(serial_bytes, hex_field<3>(psc, "--psc"),
                                   protection_bits(protection)),
                 !force);
        } else if (*new_c64) {
            save(file, mwic::new_at24c64(), !force);
        } else if (*dump_cmd) {
            dump(file, show_psc);
        } else if (*set_psc || *set_counter) {
            Card card = load(file);
            if (card.type != CardType::sle4442) throw ToolError(file + ": not an SLE4442 card");
            if (*set_psc) card.psc = hex_field<3>(new_psc, "PSC");
            if (*set_counter) card.error_counter = static_cast<std::uint8_t>(counter);
            save(file, card, false);
        } else if (*write) {
            Card card = load(file);
            // Every failure in this branch throws before save, so the image file is left as it
            // was.
            const auto bytes = mwic::parse_hex(data);
            if (!bytes) throw ToolError("HEX must be pairs of hex digits");
            // program_memory writes without PSC or protection checks, as the help text says. Any
            // nonzero result is reported as bytes that do not fit the card's memory.
            if (mwic::program_memory(card, offset, static_cast<std::int32_t>(bytes->size()),
                                     bytes->data()) != 0) {
                throw ToolError("the bytes do not fit in the card's " +
                                std::to_string(card.memory.size()) + " bytes");
            }
            save(file, card, false);
        } else if (*path) {
            // A set, non-empty MWIC_CARD wins; an unset or empty one falls back to the platform
            // default path.
            const char* named = std::getenv("MWIC_CARD");
            std::cout << (named != nullptr && named[0] != '\0'
                              ? std::string(named)
                              : mwic::platform::default_card_path())
                      << "\n";
        }
    } catch (const ToolError& e) {
        std::cerr << "mwic-card: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

} // namespace

// Catches any other std::exception that leaves run, giving it the same "mwic-card:" prefix and
// exit status 1.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "mwic-card: " << e.what() << "\n";
        return 1;
    }
}
