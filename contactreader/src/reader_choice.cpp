/*
 * Turns a reader setting into a ReaderChoice, or nullopt for text it does not know.
 */
#include <cstring>

#include "backend.h"

namespace mwic {

std::optional<ReaderChoice> parse_reader_choice(const char* value) {
    ReaderChoice choice;
    // Null and "image" both give a default-constructed ReaderChoice.
    if (value == nullptr || std::strcmp(value, "image") == 0) return choice;
    if (std::strcmp(value, "pcsc") == 0) {
        choice.kind = ReaderChoice::Kind::pcsc_index;
        return choice;
    }
    constexpr std::string_view kNamed = "pcsc:";
    const std::string_view text(value);
    // The length test rejects a bare "pcsc:", so a named choice always has a non-empty name_part.
    if (text.size() > kNamed.size() && text.starts_with(kNamed)) {
        choice.kind = ReaderChoice::Kind::pcsc_name;
        choice.name_part = std::string(text.substr(kNamed.size()));
        return choice;
    }
    return std::nullopt;
}

} // namespace mwic
