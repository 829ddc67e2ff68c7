// The card image: a JSON text describing one card.
//
//   {
//     "format": "mwic_32 card image",          (optional on reading)
//     "version": 1,
//     "type": "SLE4442" | "AT24C64",
//     "error_counter": 7,                      (SLE4442: 0-7, 3 bits, 7 = three tries)
//     "psc": "FFFFFF",                         (SLE4442: 6 hex digits)
//     "protection": "0000...0000",             (SLE4442: 32 characters '0'/'1', the
//                                               i-th for byte i; 1 writable, 0 protected)
//     "memory": ["A2131091FFFF...", ...]       (lines of 32 hex digits, 16 bytes each:
//                                               16 lines SLE4442, 512 lines AT24C64)
//   }
//
// Hex digits may be of either case on reading; they are written upper case.
// Other members are ignored on reading and dropped on writing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "card.h"

namespace mwic {

inline constexpr int kImageBytesPerLine = 16;

// The image text of a card (ends with a newline).
std::string image_to_text(const Card& card);

// Parses and checks an image text. On failure returns nothing and, when error
// is given, a one-line reason.
std::optional<Card> image_from_text(std::string_view text, std::string* error = nullptr);

const char* card_type_name(CardType type);

} // namespace mwic
