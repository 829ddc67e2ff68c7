// Reader control exports: turn_on, turn_off, readersta, dv_beep.
#include "commands.h"
#include "frame.h"
#include "hexutil.h"
#include "zarvel.h"

namespace zarvel {
namespace {

constexpr std::uint32_t kTurnOn = 0x25;
constexpr std::uint32_t kTurnOff = 0x26;
constexpr std::uint32_t kBeep = 0x27;
constexpr std::uint32_t kReaderState = 0x29;

// Sends `code` with an empty payload and accepts no reply data. With expected set to 0, a reply
// carrying any data fails in finish with 34, so the one-byte scratch buffer is never written.
std::int32_t no_data_command(std::int32_t handle, std::uint32_t code) noexcept {
    std::uint8_t none[1];
    std::int32_t expected = 0;
    return frame::exchange(handle, code, "", none, &expected);
}

} // namespace

// Internal form of turn_off, declared in commands.h so that other exports can reach it without
// going through an exported name.
std::int32_t reader_off(std::int32_t handle) noexcept {
    return no_data_command(handle, kTurnOff);
}

} // namespace zarvel

extern "C" {

KIT_EXPORT int32_t KIT_CALL turn_on(int32_t handle) {
    return zarvel::no_data_command(handle, zarvel::kTurnOn);
}

KIT_EXPORT int32_t KIT_CALL turn_off(int32_t handle) {
    return zarvel::reader_off(handle);
}

KIT_EXPORT int32_t KIT_CALL readersta(int32_t handle, int32_t* first, int32_t* second,
                                      int32_t* third) {
    *first = ZARVEL_READERSTA_ID;
    std::uint8_t state[3] = {};
    int32_t length = 3;
    const int32_t result =
        zarvel::frame::exchange(handle, zarvel::kReaderState, "", state, &length);
    // A write failure leaves length at 3, so the result is tested as well. A frame failure sets
    // length to 0 and a 2-byte reply leaves it at 2, and both of these return -1.
    if (result == ZARVEL_WRITE_FAILED || length != 3) {
        *second = 0;
        if (third != nullptr) *third = 0;
        return -1;
    }
    *second = state[0];
    // Bytes 01 F4 give *third = 500.
    if (third != nullptr) *third = state[1] * 256 + state[2];
    return result;
}

KIT_EXPORT int32_t KIT_CALL dv_beep(int32_t handle, int32_t value) {
    // The value's hex form (32-bit pattern for negatives), at least two
    // digits; its first two characters are the payload.
    zarvel::hex::Text digits;
    digits.number(static_cast<std::uint32_t>(value), 2);
    const char payload[3] = {digits.c_str()[0], digits.c_str()[1], '\0'};
    std::uint8_t discarded[2];
    int32_t expected = 2;
    return zarvel::frame::exchange(handle, zarvel::kBeep, payload, discarded, &expected);
}

} // extern "C"
