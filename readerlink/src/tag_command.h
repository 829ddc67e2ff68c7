// The one shape every tag command has: number fields and an optional byte
// string form the payload, one exchange runs, and the reply lands in the
// caller's buffer or in scratch memory that is dropped.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace zarvel::tags {

// A fixed-width number field: `value` must lie in 0 to `max` (else the call
// is refused), written as `width` upper-case hex digits.
struct Number {
    std::int64_t value;
    int width;
    std::int64_t max;
};

// A byte string field: `count` bytes at `data`, at most `max_count`.
struct ByteString {
    const std::uint8_t* data;
    std::int64_t count;
    std::int64_t max_count;
};

struct Command {
    std::uint32_t code;
    std::initializer_list<Number> numbers;
    const ByteString* bytes; // null when the payload has no byte string
    const char* literal;     // a fixed payload text instead of fields, or null
    std::int64_t expected;   // expected reply length, 0 to 245 (refused otherwise)
    std::uint8_t* reply;     // caller's buffer, or null to drop the reply
};

// Validates, builds the payload and runs the exchange. Returns the result of
// the exchange, or ZARVEL_BAD_ARGUMENT without any exchange when a field lies
// outside its range.
std::int32_t run(std::int32_t handle, const Command& command) noexcept;

} // namespace zarvel::tags
