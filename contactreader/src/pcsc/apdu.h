// The memory-card commands of CCID contact readers (class-FF pseudo-APDUs)
// and the decoding of their answers. Pure: no I/O, nothing of PC/SC itself;
// pcsc_backend.cpp sends what these build through a CardLink.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "card.h"

namespace mwic::apdu {

using Bytes = std::vector<std::uint8_t>;

// Longest read or write one command carries (its length byte).
inline constexpr int kMaxChunk = 255;

// Select the card family after every connect: SLE4432/4442/5532/5542 is one
// command; an I2C card also needs its page size (32-byte pages for the
// AT24C64). Returns the commands to send in order.
std::vector<Bytes> select(CardType type);

// Read `length` (1 to 255) bytes from `address`.
Bytes read(int address, int length);
// Write `data` (1 to 255 bytes) at `address`.
Bytes write(int address, std::span<const std::uint8_t> data);
// SLE4442: read the error counter; read the 32 protection bits.
Bytes read_error_counter();
Bytes read_protection();
// SLE4442: present the 3-byte security code; change it (after an accepted one).
Bytes present_code(std::span<const std::uint8_t, 3> code);
Bytes change_code(std::span<const std::uint8_t, 3> code);

// A response APDU split into its data and status word.
struct Response {
    Bytes data;
    std::uint16_t sw = 0;
};
// Splits a raw response; nothing when it is shorter than a status word.
std::optional<Response> split(std::span<const std::uint8_t> raw);

inline constexpr std::uint16_t kSwOk = 0x9000;

// The mwic_32 status of a status word answering a select, read, write or
// code change: 0 for 90 00, else the code of the failure. A status word this
// table does not know is MWIC_E_IO, never success.
std::int32_t status_of(std::uint16_t sw);

// What a security-code presentation answered: the status (0 accepted,
// MWIC_E_PSC_REFUSED, or the failure of an unknown answer) and the error
// counter after the compare when the answer tells it.
struct Verdict {
    std::int32_t status = 0;
    std::optional<std::uint8_t> counter;
};
// Accepts the three forms readers use: "90 EC" (EC the counter: 07
// accepted), "EC c1 c2 c3 90 00" and "63 Cx" (refused, x tries left).
Verdict verdict_of(const Response& response);

// The error counter from a read_error_counter answer (its first byte, 3
// bits); nothing when the answer carries no byte or is not 90 00.
std::optional<std::uint8_t> error_counter_of(const Response& response);
// The protection bits from a read_protection answer: bit i for byte i, 1
// writable; nothing when it is not 4 bytes and 90 00.
std::optional<std::uint32_t> protection_of(const Response& response);

// Which family the answer to reset shows. A synchronous SLE44x2 card answers
// with its 4-byte chip header whose first byte is A2 (2-wire protocol);
// readers pass it on raw or wrapped as "3B 04" and the 4 bytes. Any other
// answer is taken for an I2C card.
CardType family_of_atr(std::span<const std::uint8_t> atr);

} // namespace mwic::apdu
