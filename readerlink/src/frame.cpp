/*
 * Builds request frames, decodes reply frames one character at a time, and sizes the overall reply
 * deadline from the line rate. feed advances a small state machine over the reply's hex pairs, and
 * finish then judges the frame and copies out its data.
 */
#include "frame.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "hexutil.h"
#include "zarvel.h"

namespace zarvel::frame {

std::size_t build_request(std::uint32_t code, const char* payload, std::size_t n,
                          std::uint8_t* out) {
    if (code > 0xFFFF || n > kMaxPayload) return 0;
    out[0] = '~';
    // Example: code 0x29 with no payload gives header 002900. The digit sum 299 (0x12B) yields
    // checksum digits 2B, so the frame is ~0029002B followed by CR, 10 characters.
    const std::uint32_t header = code * 256 + static_cast<std::uint32_t>(n % 256);
    for (int i = 0; i < 6; ++i)
        out[1 + i] = static_cast<std::uint8_t>(hex::kDigits[(header >> (4 * (5 - i))) & 0x0F]);
    std::memcpy(out + 7, payload, n);
    unsigned sum = 0;
    for (std::size_t i = 1; i < 7 + n; ++i)
        sum += out[i];
    out[7 + n] = static_cast<std::uint8_t>(hex::kDigits[(sum >> 4) & 0x0F]);
    out[8 + n] = static_cast<std::uint8_t>(hex::kDigits[sum & 0x0F]);
    out[9 + n] = '\r';
    return n + 10;
}

ReplyParser::ReplyParser(int expected) : expected_(std::clamp(expected, 0, kMaxExpected)) {}

bool ReplyParser::feed(std::uint8_t c) {
    if (c == '\r') {
        if (state_ == 3) return true;
        state_ = 0; // a frame in progress is abandoned
    } else if (c == '~') {
        j_ = 0;
        half_ = false;
        checksum_ = 0;
        state_ = 1;
    } else if (state_ != 0) {
        // State 1 adds up the raw characters through the last data byte's pair. The next pair, in
        // state 2, is XORed in, so a matching checksum leaves 0 and state 3 waits for CR. Any
        // further pair reaches state 4 and stops the reading.
        if (state_ == 1) checksum_ = static_cast<std::uint8_t>(checksum_ + c);
        if (!half_) {
            pair_[0] = static_cast<char>(c);
            half_ = true;
        } else {
            half_ = false;
            pair_[1] = static_cast<char>(c);
            const std::uint8_t byte = static_cast<std::uint8_t>(hex::leading_value(pair_, 2));
            work_[j_] = byte;
            // work_[2] counts data characters, so half of it is the data byte count. With 06, the
            // last data byte is at j_ = 5.
            if (j_ >= 2 && j_ == 2 + work_[2] / 2) {
                ++state_;
            } else if (state_ > 1) {
                checksum_ ^= byte;
                ++state_;
            }
            ++j_;
        }
    }
    // Stopping at expected_ + 10 decoded bytes keeps j_ at 255 or less, within its 8 bits and
    // within work_'s 261 bytes.
    return state_ > 3 || j_ == expected_ + 10;
}

std::int32_t ReplyParser::finish(std::uint8_t* reply, std::int32_t* length) const {
    const int data_length = work_[2] / 2;
    if (state_ != 3 || checksum_ != 0 || data_length > expected_) {
        *length = 0;
        return kFrameFailure;
    }
    std::memcpy(reply, work_ + 3, static_cast<std::size_t>(data_length));
    *length = data_length;
    return work_[1];
}

static_assert(kReplyDeadlineMs == ZARVEL_REPLY_DEADLINE_MS &&
                  kLongestRequestChars == ZARVEL_LONGEST_REQUEST_CHARS &&
                  kLongestReplyChars == ZARVEL_LONGEST_REPLY_CHARS &&
                  kBitsPerChar == ZARVEL_BITS_PER_CHAR,
              "the deadline's figures are the ones zarvel.h documents");

std::int64_t reply_deadline_ms(long baud) noexcept {
    if (baud <= 0) return kReplyDeadlineMs;
    // At 2400 baud, 5290000 bits divided by 2400 rounds up to 2205 ms, and 1500 + 2 * 2205 gives
    // 5910 ms.
    const std::int64_t bits = std::int64_t{kLongestExchangeChars} * kBitsPerChar * 1000;
    const std::int64_t wire_ms = (bits + baud - 1) / baud;
    return std::max<std::int64_t>(kReplyDeadlineMs, platform::kReadTimeoutMs + 2 * wire_ms);
}

} // namespace zarvel::frame
