// The request and reply the simulated reader exchanges with the library, and
// the names of its status bytes. Included by rfsim.h; tag models use it on
// their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zarvel.h"

namespace rfsim {

// The reader status bytes the simulated reader answers with are Zarvel's
// ZARVEL_STATUS_ names (zarvel.h); 0 is ZARVEL_OK. None of them is 34, the
// value the library reports for a failed frame.

// The most data bytes one reply frame carries: its length byte counts hex
// characters.
inline constexpr std::size_t kMaxReplyData = 127;

// A request frame as the reader receives it.
struct Request {
    std::uint16_t code = 0;
    std::string payload; // the payload characters
};

// What the reader answers: a status byte and data bytes.
struct Reply {
    std::uint8_t status = ZARVEL_OK;
    std::vector<std::uint8_t> data;
};

} // namespace rfsim
