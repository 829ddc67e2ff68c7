// What each status of the contact reader library means.
#pragma once

#include <cstdint>

namespace mwic {

// The meaning of `status` (0 or an MWIC_E_ code) in a short English text;
// any other number reads as not a status of this library. Never null; the
// text is static.
const char* status_text(std::int32_t status) noexcept;

} // namespace mwic
