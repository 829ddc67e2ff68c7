// The reader's request/reply frames: a pure request builder, a pure reply
// parser fed one character at a time, and the exchange that drives both over a
// port. Only exchange() touches the port.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/serial.h"

namespace zarvel::frame {

// Largest expected reply length an exchange accepts.
inline constexpr int kMaxExpected = 245;
// Largest payload, in characters (the header's length field is one byte).
inline constexpr std::size_t kMaxPayload = 255;
// Request frame size for the largest payload: '~', 6 header digits, payload,
// 2 checksum digits, CR.
inline constexpr std::size_t kMaxRequest = kMaxPayload + 10;
// Result when no valid reply frame arrived.
inline constexpr std::int32_t kFrameFailure = 34;
// Result when the request could not be written.
inline constexpr std::int32_t kWriteFailed = -1;
// Most write calls one request may take.
inline constexpr int kMaxWriteCalls = 128;
// Overall bound on reading one reply, in milliseconds, for a line of `baud`
// baud (0 or less: rate unknown). The longest exchange puts a request and a
// reply of the longest sizes on the line (kLongestExchangeChars); the reader
// has the read time-out to start answering. So the bound is the read time-out
// plus twice the wire time of those characters at 10 bits each (the factor 2
// covers parity and a second stop bit, and pauses), and never less than
// kReplyDeadlineMs, which still stops a device that keeps sending without
// ever completing a frame. 9600 baud and an unknown rate give 5000 ms,
// 600 baud 19134 ms. The formula is the one zarvel.h documents.
std::int64_t reply_deadline_ms(long baud) noexcept;

// The least overall bound: at 4800 baud and above, and when the rate is not
// known.
inline constexpr int kReplyDeadlineMs = 5000;
// Longest request frame (255 payload characters) and longest reply frame
// (127 data bytes) in characters.
inline constexpr int kLongestRequestChars = 265;
inline constexpr int kLongestReplyChars = 264;
inline constexpr int kLongestExchangeChars = kLongestRequestChars + kLongestReplyChars;
inline constexpr int kBitsPerChar = 10;

// Builds the request frame for `code` (0 to 0xFFFF) and `payload` (n
// characters, at most kMaxPayload) into `out`, which must hold kMaxRequest
// bytes. Returns the frame's length (n + 10), or 0 when the code or payload is
// out of range.
std::size_t build_request(std::uint32_t code, const char* payload, std::size_t n,
                          std::uint8_t* out);

// Incremental reply parser. Feed it each character read; it says when to stop
// reading. Then finish() judges the frame and delivers its data.
class ReplyParser {
  public:
    // `expected`: the largest number of data bytes accepted, 0 to kMaxExpected.
    explicit ReplyParser(int expected);

    // Feeds one character. Returns true when reading must stop (a complete
    // frame ended by CR, an overrun, or the byte limit within a frame).
    bool feed(std::uint8_t c);

    // Judges what was read. A valid frame (complete, checksum zero, data
    // length within `expected`) copies its data into `reply`, stores its data
    // length in *length and returns the reader status (0 to 255). Otherwise
    // stores 0 in *length, leaves `reply` untouched and returns kFrameFailure.
    std::int32_t finish(std::uint8_t* reply, std::int32_t* length) const;

    int state() const { return state_; }

  private:
    int expected_;
    std::uint8_t work_[kMaxExpected + 16]{};
    int state_ = 0;
    std::uint8_t j_ = 0;
    bool half_ = false;
    char pair_[2]{};
    std::uint8_t checksum_ = 0;
};

// One request/reply exchange on an open port: purge both directions, write
// the request with at most kMaxWriteCalls write calls, read and check the
// reply. `expected` is in/out: on entry the largest number of data bytes
// accepted (0 to kMaxExpected), on return the number delivered.
// Returns kWriteFailed (expected unchanged, no reply read) when the
// kMaxWriteCalls calls did not write the whole request (calls that fail or
// time out with nothing written count), kFrameFailure (expected 0) when no
// valid reply arrived within the read time-outs and reply_deadline_ms(the
// port's rate), otherwise the reader status 0 to 255 with the data delivered
// whatever the status.
std::int32_t exchange(platform::PortHandle handle, std::uint32_t code, const char* payload,
                      std::uint8_t* reply, std::int32_t* expected) noexcept;

} // namespace zarvel::frame
