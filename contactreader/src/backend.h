// The reader behind a device handle. Two backends implement it side by side:
// the card image (image_backend.cpp) and a PC/SC contact reader
// (pcsc_backend.cpp). The exports in mwic_32.cpp call only this interface.
//
// Every function returns a status of mwic_32.h and keeps the card semantics
// the header documents, whichever backend runs. They may throw (allocation
// failures); the exports turn that into MWIC_E_INTERNAL.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "card.h"

namespace mwic {

class Backend {
  public:
    virtual ~Backend() = default;

    // Reads length bytes of a card of family `type` from offset into out.
    virtual std::int32_t read(CardType type, std::int32_t offset, std::int32_t length,
                              std::uint8_t* out) = 0;
    // SLE4442: presents the security code (length must be 3).
    virtual std::int32_t present_code(std::int32_t length, const std::uint8_t* code) = 0;
    // SLE4442: changes the security code, after an accepted one.
    virtual std::int32_t change_code(std::int32_t length, const std::uint8_t* code) = 0;
    // SLE4442 main memory write; AT24C64 page write.
    virtual std::int32_t write_sle4442(std::int32_t offset, std::int32_t length,
                                       const std::uint8_t* data) = 0;
    virtual std::int32_t write_at24c64(std::int32_t offset, std::int32_t length,
                                       const std::uint8_t* data) = 0;
};

// Which backend MWIC_READER asks for.
struct ReaderChoice {
    enum class Kind { image, pcsc_index, pcsc_name };
    Kind kind = Kind::image;
    std::string name_part; // pcsc_name: text the reader's name contains
};

// Parses the value of MWIC_READER: unset (null) or "image", "pcsc",
// "pcsc:TEXT" (TEXT not empty). Nothing for any other value.
std::optional<ReaderChoice> parse_reader_choice(const char* value);

// Opens the card image at path; on failure returns null and the status.
std::unique_ptr<Backend> open_image_backend(std::string path, std::int32_t& status);

// Opens a PC/SC reader: by its place in the system's list (pcsc_index, the
// port) or by part of its name, and connects to its card. On failure returns
// null and the status.
std::unique_ptr<Backend> open_pcsc_backend(const ReaderChoice& choice, std::int32_t port,
                                           std::int32_t& status);

} // namespace mwic
