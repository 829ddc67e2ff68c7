/*
 * Turns one command description into a hex payload and runs a single framed exchange with it.
 * Every range check happens before anything reaches the port, including the payload text's own
 * overflow check read through ok(), so a refused call sends nothing.
 */
#include "tag_command.h"

#include <array>

#include "frame.h"
#include "hexutil.h"
#include "zarvel.h"

namespace zarvel::tags {

std::int32_t run(std::int32_t handle, const Command& command) noexcept {
    if (command.expected < 0 || command.expected > frame::kMaxExpected) return ZARVEL_BAD_ARGUMENT;
    hex::Text payload;
    if (command.literal != nullptr) payload.literal(command.literal);
    for (const Number& n : command.numbers) {
        if (n.value < 0 || n.value > n.max) return ZARVEL_BAD_ARGUMENT;
        payload.number(static_cast<std::uint32_t>(n.value), n.width);
    }
    if (command.bytes != nullptr) {
        const ByteString& b = *command.bytes;
        if (b.count < 0 || b.count > b.max_count) return ZARVEL_BAD_ARGUMENT;
        payload.bytes(b.data, static_cast<std::size_t>(b.count));
    }
    if (!payload.ok()) return ZARVEL_BAD_ARGUMENT;

    // The scratch buffer is sized to the largest accepted reply, so a dropped reply of any checked
    // length still has room.
    std::array<std::uint8_t, frame::kMaxExpected> scratch{};
    std::uint8_t* destination = command.reply != nullptr ? command.reply : scratch.data();
    auto expected = static_cast<std::int32_t>(command.expected);
    return frame::exchange(handle, command.code, payload.c_str(), destination, &expected);
}

} // namespace zarvel::tags
