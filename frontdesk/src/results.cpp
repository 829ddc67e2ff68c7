// What the libraries' result codes mean.
#include <cstdio>

#include "brisal.h"
#include "frontdesk.h"
#include "zarvel.h"

namespace frontdesk {

std::string meaning(std::int32_t code, ReaderKind kind) {
    // Brisal's table gives every code of the calls the layer makes, its own
    // and those of the reader libraries it passes through.
    const char* text = brisal_status_text(code);
    const bool reader_status = kind == ReaderKind::rf && code > 0 && code <= 255 &&
                               code != ZARVEL_FRAME_FAILURE && code != BRISAL_NOT_DATA_CARD &&
                               code != BRISAL_BAD_CHECKSUM;
    if (!reader_status) return text;
    // A status byte of the RF reader is shown with its number.
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "reader status 0x%02X: ", static_cast<unsigned>(code));
    return prefix + std::string(text);
}

ReaderError::ReaderError(std::int32_t code, const std::string& message)
    : std::runtime_error(message), code_(code) {}

const char* version() noexcept {
    return FRONTDESK_VERSION;
}

} // namespace frontdesk
