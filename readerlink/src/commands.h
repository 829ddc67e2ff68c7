// Internal entry points shared between exports. An export that needs another
// export's work calls these, never the exported symbol, so that a process
// which also loads another library exporting the same names (the contact
// reader library has auto_init and dv_beep) cannot divert the call.
#pragma once

#include <cstdint>

namespace zarvel {

std::int32_t open_indexed(std::int32_t port, std::int32_t baud);
std::int32_t close_handle(std::int32_t handle) noexcept;
std::int32_t reader_off(std::int32_t handle) noexcept;

} // namespace zarvel
