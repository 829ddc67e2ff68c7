/*
 * Turns a Card into the JSON card image text and back. image_to_text writes the format name,
 * version, type, the SLE4442-only counter, security code and protection string, and the memory as
 * hex lines. image_from_text checks each member in turn and fails with a one-line reason on the
 * first one that is missing or malformed. The ordered JSON type keeps the members in the order
 * written, so the file reads in that order.
 */
#include "image.h"

#include <nlohmann/json.hpp>

#include "hex.h"

namespace mwic {

namespace {

using Json = nlohmann::ordered_json;

constexpr int kImageVersion = 1;

// Stores the reason only when the caller asked for one and returns the empty result, so each check
// in image_from_text can fail in a single return.
std::optional<Card> fail(std::string* error, std::string reason) {
    if (error != nullptr) *error = std::move(reason);
    return std::nullopt;
}

// The memory lines, checked for count and width.
bool parse_memory(const Json& lines, int size, std::vector<std::uint8_t>& memory,
                  std::string& reason) {
    if (!lines.is_array()) {
        reason = "\"memory\" is not a list of hex lines";
        return false;
    }
    // The line count must match exactly, memory_size divided by kImageBytesPerLine, so memory
    // sized for the other family is refused here.
    const auto expected_lines = static_cast<std::size_t>(size / kImageBytesPerLine);
    if (lines.size() != expected_lines) {
        reason = "\"memory\" has " + std::to_string(lines.size()) + " lines, expected " +
                 std::to_string(expected_lines);
        return false;
    }
    memory.clear();
    memory.reserve(static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // get_ptr yields null for a line that is not a string, which then fails like a bad hex
        // line.
        const auto* line = lines[i].get_ptr<const std::string*>();
        auto bytes = line != nullptr ? parse_hex(*line) : std::nullopt;
        if (!bytes || bytes->size() != kImageBytesPerLine) {
            reason = "memory line " + std::to_string(i) + " is not 32 hex digits";
            return false;
        }
        memory.insert(memory.end(), bytes->begin(), bytes->end());
    }
    return true;
}

} // namespace

const char* card_type_name(CardType type) {
    return type == CardType::sle4442 ? "SLE4442" : "AT24C64";
}

std::string image_to_text(const Card& card) {
    Json json;
    json["format"] = "mwic_32 card image";
    json["version"] = kImageVersion;
    json["type"] = card_type_name(card.type);
    if (card.type == CardType::sle4442) {
        // Only the low three bits are written, so the stored counter always fits the 0 to 7 range
        // that image_from_text accepts.
        json["error_counter"] = card.error_counter & 7u;
        json["psc"] = to_hex(card.psc.data(), card.psc.size());
        // Character i stands for bit i, so byte 0's protection bit is the leftmost character;
        // image_from_text reads it back the same way.
        std::string bits(kSle4442ProtectedSpan, '0');
        for (int i = 0; i < kSle4442ProtectedSpan; ++i) {
            if ((card.protection >> i) & 1u) bits[static_cast<std::size_t>(i)] = '1';
        }
        json["protection"] = bits;
    }
    Json lines = Json::array();
    for (std::size_t at = 0; at < card.memory.size(); at += kImageBytesPerLine) {
        lines.push_back(to_hex(card.memory.data() + at, kImageBytesPerLine));
    }
    json["memory"] = std::move(lines);
    return json.dump(2) + "\n";
}

std::optional<Card> image_from_text(std::string_view text, std::string* error) {
    // Parsed without exceptions: a malformed text gives a discarded value instead of throwing.
    const Json json = Json::parse(text.begin(), text.end(), nullptr, false);
    if (json.is_discarded()) return fail(error, "not a JSON text");
    if (!json.is_object()) return fail(error, "not a JSON object");

    const auto member = [&json](const char* name) -> const Json* {
        const auto it = json.find(name);
        return it == json.end() ? nullptr : &*it;
    };
    const Json* version = member("version");
    if (version == nullptr || !version->is_number_integer() ||
        version->get<std::int64_t>() != kImageVersion) {
        return fail(error, "\"version\" missing or not 1");
    }
    const Json* type = member("type");
    const auto* type_name = type != nullptr ? type->get_ptr<const std::string*>() : nullptr;
    Card card;
    if (type_name != nullptr && *type_name == "SLE4442") {
        card.type = CardType::sle4442;
    } else if (type_name != nullptr && *type_name == "AT24C64") {
        card.type = CardType::at24c64;
    } else {
        return fail(error, "\"type\" missing or not SLE4442 or AT24C64");
    }

    const Json* memory = member("memory");
    std::string reason;
    if (memory == nullptr) return fail(error, "\"memory\" missing");
    if (!parse_memory(*memory, memory_size(card.type), card.memory, reason)) {
        return fail(error, reason);
    }
    // AT24C64 images stop here: counter, code and protection stay zero, and any such members in
    // the file are ignored.
    if (card.type == CardType::at24c64) return card;

    const Json* counter = member("error_counter");
    // The range is checked on the 64-bit value before narrowing, so 263 cannot slip through as 7.
    if (counter == nullptr || !counter->is_number_integer() || counter->get<std::int64_t>() < 0 ||
        counter->get<std::int64_t>() > 7) {
        return fail(error, "\"error_counter\" missing or not 0 to 7");
    }
    card.error_counter = static_cast<std::uint8_t>(counter->get<std::int64_t>());

    const Json* psc = member("psc");
    const auto* psc_text = psc != nullptr ? psc->get_ptr<const std::string*>() : nullptr;
    const auto psc_bytes = psc_text != nullptr ? parse_hex(*psc_text) : std::nullopt;
    if (!psc_bytes || psc_bytes->size() != card.psc.size()) {
        return fail(error, "\"psc\" missing or not 6 hex digits");
    }
    std::copy(psc_bytes->begin(), psc_bytes->end(), card.psc.begin());

    const Json* protection = member("protection");
    const auto* bits = protection != nullptr ? protection->get_ptr<const std::string*>() : nullptr;
    // Exactly 32 characters, each 0 or 1; character i sets bit i of protection.
    if (bits == nullptr || bits->size() != kSle4442ProtectedSpan ||
        bits->find_first_not_of("01") != std::string::npos) {
        return fail(error, "\"protection\" missing or not 32 characters 0 or 1");
    }
    for (int i = 0; i < kSle4442ProtectedSpan; ++i) {
        if ((*bits)[static_cast<std::size_t>(i)] == '1') card.protection |= 1u << i;
    }
    return card;
}

} // namespace mwic
