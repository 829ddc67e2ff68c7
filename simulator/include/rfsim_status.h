// The simulated reader's status bytes and the request and reply it exchanges
// with the library. Included by rfsim.h; tag models use it on their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rfsim {

// Reader status bytes the simulated reader answers with. 0 is success; none
// of them is 34, the value the library reports for a failed frame.
namespace status {
inline constexpr std::uint8_t ok = 0x00;
inline constexpr std::uint8_t no_tag = 0x01;          // no tag (of that kind) in the field
inline constexpr std::uint8_t wrong_password = 0x02;  // password refused
inline constexpr std::uint8_t write_refused = 0x03;   // word/block write-protected or not logged in
inline constexpr std::uint8_t out_of_range = 0x04;    // address, word or count outside the tag
inline constexpr std::uint8_t store_failed = 0x05;    // tag file not saved; the tag is unchanged
inline constexpr std::uint8_t read_refused = 0x06;    // read needs a password not presented
inline constexpr std::uint8_t bad_request = 0x10;     // malformed request or wrong checksum
inline constexpr std::uint8_t unknown_command = 0x11; // command code not known
inline constexpr std::uint8_t bad_payload = 0x12;     // payload of the wrong length or form
} // namespace status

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
    std::uint8_t status = status::ok;
    std::vector<std::uint8_t> data;
};

} // namespace rfsim
