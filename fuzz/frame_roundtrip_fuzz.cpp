// Fuzzes both directions of the frame layer with well-formed material:
//
// '0' request: build_request for any command code and payload, read back by a
//     small reference parse of the request layout. Input: '0', three bytes of
//     command code (the first relative to '0', so "0" + two raw bytes is a code
//     0 to 0xFFFF), then the payload.
// '1' reply: a valid reply frame rendered from fuzzed fields, after some noise,
//     must be accepted with exactly its status and data, or refused when it
//     carries more data than expected. Input: '1', expected length (relative
//     to '0'), byte 0, status, option bits, noise length, noise, data bytes.
//
// Any other first byte selects a mode by its value modulo 2.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame.h"
#include "fuzz_support.h"
#include "hexutil.h"

namespace {

constexpr std::uint8_t kCanary = 0xA5;

int upper_value(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Value of the upper-case hex digits text[0, n), or -1 if any is not one.
long hex_field(const std::uint8_t* text, std::size_t n) {
    long value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const int d = upper_value(text[i]);
        if (d < 0) return -1;
        value = value * 16 + d;
    }
    return value;
}

void append_hex(std::string& text, std::uint8_t byte) {
    text += zarvel::hex::kDigits[byte >> 4];
    text += zarvel::hex::kDigits[byte & 0x0F];
}

void request(fuzz::Input& input) {
    std::uint32_t code = input.small();
    code = code << 8 | input.byte();
    code = code << 8 | input.byte();
    const std::string_view payload_text = input.rest();
    const auto payload = fuzz::c_string(payload_text);
    const std::size_t n = payload_text.size();

    const std::size_t capacity = zarvel::frame::kMaxRequest;
    auto out = fuzz::filled(capacity, kCanary);
    const std::size_t length = zarvel::frame::build_request(code, payload.get(), n, out.get());

    if (code > 0xFFFF || n > zarvel::frame::kMaxPayload) {
        FUZZ_CHECK(length == 0);
        for (std::size_t i = 0; i < capacity; ++i)
            FUZZ_CHECK(out[i] == kCanary);
        return;
    }
    FUZZ_CHECK(length == n + 10);
    const std::uint8_t* frame = out.get();
    FUZZ_CHECK(frame[0] == '~');
    FUZZ_CHECK(hex_field(frame + 1, 4) == static_cast<long>(code));
    FUZZ_CHECK(hex_field(frame + 5, 2) == static_cast<long>(n));
    FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(frame + 7), n) == payload_text);
    unsigned sum = 0;
    for (std::size_t i = 1; i < 7 + n; ++i)
        sum += frame[i];
    FUZZ_CHECK(hex_field(frame + 7 + n, 2) == static_cast<long>(sum & 0xFF));
    FUZZ_CHECK(frame[9 + n] == '\r');
    for (std::size_t i = length; i < capacity; ++i)
        FUZZ_CHECK(out[i] == kCanary);
}

void reply(fuzz::Input& input) {
    const int expected = input.small() % (zarvel::frame::kMaxExpected + 1);
    const std::uint8_t byte0 = input.byte();
    const std::uint8_t status = input.byte();
    const std::uint8_t options = input.small();
    const bool odd_length_field = options & 1; // 2L + 1 also announces L bytes
    const bool stray = options & 2;            // one stray character before the CR
    const bool no_cr = options & 4;            // the CR never comes: a read time-out ends it
    std::string noise(input.take(input.small() % 32));
    for (char& c : noise)
        if (c == '~') c = '.'; // noise never starts a frame of its own
    const std::string_view data = input.take(127);
    const auto data_length = static_cast<int>(data.size());

    std::string body;
    append_hex(body, byte0);
    append_hex(body, status);
    append_hex(body, static_cast<std::uint8_t>(2 * data_length + (odd_length_field ? 1 : 0)));
    for (char c : data)
        append_hex(body, static_cast<std::uint8_t>(c));
    unsigned sum = 0;
    for (char c : body)
        sum += static_cast<std::uint8_t>(c);
    std::string line = noise + "~" + body;
    append_hex(line, static_cast<std::uint8_t>(sum));
    if (stray) line += 'Z';
    if (!no_cr) line += '\r';

    zarvel::frame::ReplyParser parser(expected);
    std::size_t consumed = 0;
    bool stopped = false;
    while (consumed < line.size() && !stopped)
        stopped = parser.feed(static_cast<std::uint8_t>(line[consumed++]));
    auto buffer = fuzz::filled(static_cast<std::size_t>(expected), kCanary);
    std::int32_t length = -7;
    const std::int32_t result = parser.finish(buffer.get(), &length);

    if (data_length > expected) {
        FUZZ_CHECK(result == zarvel::frame::kFrameFailure);
        FUZZ_CHECK(length == 0);
        for (int i = 0; i < expected; ++i)
            FUZZ_CHECK(buffer[static_cast<std::size_t>(i)] == kCanary);
        return;
    }
    // The whole frame is read, and reading stops at its CR.
    FUZZ_CHECK(consumed == line.size());
    FUZZ_CHECK(stopped == !no_cr);
    FUZZ_CHECK(result == status);
    FUZZ_CHECK(length == data_length);
    for (int i = 0; i < expected; ++i) {
        const auto k = static_cast<std::size_t>(i);
        FUZZ_CHECK(buffer[k] == (i < length ? static_cast<std::uint8_t>(data[k]) : kCanary));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    if (input.small() % 2 == 0)
        request(input);
    else
        reply(input);
    return 0;
}
