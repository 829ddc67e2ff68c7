/*
 * Parses request frames one character at a time, lets a reader model answer them and renders the
 * reply frame. RequestParser::feed collects the body between '~' and '\r'. It checks that every
 * character is an upper-case hex digit, that the header's low byte matches the payload length, and
 * that the checksum is right. It then exposes the code and the payload text. Reader::handle
 * answers reader-level codes itself and passes the rest to the tag handler and then the field.
 * render_reply turns the result into hex text and applies any requested faults.
 */
#include <cstdio>

#include "rfsim.h"

namespace rfsim {
namespace {

constexpr char kUpper[] = "0123456789ABCDEF";
constexpr char kLower[] = "0123456789abcdef";

// Accepts only upper-case digits, so a request body with lower-case hex is rejected as bad.
int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void put_byte(std::string& out, std::uint8_t b, const char* digits) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
}

} // namespace

RequestParser::Outcome RequestParser::feed(char c) {
    // A '~' always starts a new frame, even in the middle of one, and drops any partial body.
    if (c == '~') {
        in_frame_ = true;
        body_.clear();
        return Outcome::more;
    }
    if (!in_frame_) return Outcome::more;
    if (c != '\r') {
        body_ += c;
        // A body over 300 characters drops the frame and reports bad at once, without waiting for
        // '\r'.
        return body_.size() > 300 ? (in_frame_ = false, Outcome::bad) : Outcome::more;
    }
    in_frame_ = false;
    // body: 6 header digits, payload, 2 checksum digits
    if (body_.size() < 8) return Outcome::bad;
    for (char ch : body_)
        if (digit(ch) < 0) return Outcome::bad;
    const std::size_t n = body_.size() - 8;
    const unsigned header = static_cast<unsigned>(std::stoul(body_.substr(0, 6), nullptr, 16));
    // The header's low byte counts payload characters, not bytes. For example, "~00250027\r" has
    // header 0x002500 and an empty payload, so the low byte 0x00 must equal 0.
    if ((header & 0xFF) != n % 256) return Outcome::bad;
    unsigned sum = 0;
    for (std::size_t i = 0; i < 6 + n; ++i)
        sum += static_cast<unsigned char>(body_[i]);
    // The checksum is the low byte of the ASCII sum of the header and payload characters. For
    // "002500" that sum is 295, and 295 & 0xFF is 0x27.
    const unsigned checksum = static_cast<unsigned>(digit(body_[6 + n]) * 16 + digit(body_[7 + n]));
    if ((sum & 0xFF) != checksum) return Outcome::bad;
    request_.code = static_cast<std::uint16_t>(header >> 8);
    request_.payload = body_.substr(6, n);
    return Outcome::request;
}

std::string render_reply(const Reply& reply, const Faults& faults) {
    if (faults.raw_reply) return *faults.raw_reply;
    std::vector<std::uint8_t> data = reply.data;
    for (int i = 0; i < faults.extra_data; ++i)
        data.push_back(static_cast<std::uint8_t>(0xE0 + i));
    std::string body;
    put_byte(body, 0x00, kUpper);
    put_byte(body, reply.status, kUpper);
    // The length byte counts hex characters, two per data byte.
    put_byte(body, static_cast<std::uint8_t>(2 * data.size()), kUpper);
    for (std::uint8_t b : data)
        put_byte(body, b, faults.lower_case_data ? kLower : kUpper);
    unsigned sum = 0;
    for (char ch : body)
        sum += static_cast<unsigned char>(ch);
    // Adding one to the sum makes the emitted checksum off by one, while the body stays valid.
    if (faults.bad_checksum) ++sum;
    std::string out = faults.noise_before;
    if (faults.restart) out += "~0000";
    out += '~';
    out += body;
    put_byte(out, static_cast<std::uint8_t>(sum), faults.lower_case_checksum ? kLower : kUpper);
    if (faults.stray_char) out += 'X';
    if (faults.stray_pair) out += "XY";
    if (!faults.no_cr) out += '\r';
    return out;
}

Reader::Reader() = default;

void Reader::set_state_bytes(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    state_[0] = a;
    state_[1] = b;
    state_[2] = c;
}

Reply Reader::handle(const Request& request) {
    // Codes 0x25, 0x26, 0x27 and 0x29 never reach the tag handler or the field.
    switch (request.code) {
    case 0x25: // turn on
    case 0x26: // turn off
        if (!request.payload.empty()) return {ZARVEL_STATUS_BAD_PAYLOAD, {}};
        field_on_ = request.code == 0x25;
        if (request.code == 0x26) field_.power_cycle();
        return {};
    case 0x27: // beep
        if (request.payload.size() != 2) return {ZARVEL_STATUS_BAD_PAYLOAD, {}};
        ++beeps_;
        return {};
    case 0x29: // reader state
        return {ZARVEL_OK, {state_[0], state_[1], state_[2]}};
    default:
        break;
    }
    // An installed tag handler gets the first chance at every other code; the field answers only
    // what the handler declines.
    if (tag_handler_) {
        if (auto reply = tag_handler_(request)) return *reply;
    }
    if (auto reply = field_.handle(request)) return *reply;
    return {ZARVEL_STATUS_UNKNOWN_COMMAND, {}};
}

} // namespace rfsim
