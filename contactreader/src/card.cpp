/*
 * Implements the card rules on an in-memory Card: range checks, SLE4442 security-code handling
 * with its 3-bit error counter and protection bits, and AT24C64 page writes. Each operation checks
 * everything before touching the card, so a failing call returns its status with memory, counter
 * and code unchanged. Loading and storing the card is left to the callers.
 */
#include "card.h"

#include <algorithm>
#include <bit>

#include "mwic_32.h"

namespace mwic {

namespace {

// Range check shared by reads and writes; a negative value is out of range.
bool in_range(std::int32_t offset, std::int32_t length, int size) {
    // offset <= size is checked before the sum, and the sum is taken in 64 bits so that offset 100
    // with length INT32_MAX cannot overflow; offset 250 with length 6 passes on a 256-byte card,
    // length 7 does not.
    return offset >= 0 && length >= 0 && offset <= size &&
           static_cast<std::int64_t>(offset) + length <= size;
}

} // namespace

int memory_size(CardType type) {
    return type == CardType::sle4442 ? kSle4442Size : kAt24c64Size;
}

Card new_sle4442(const std::array<std::uint8_t, 4>& serial, const std::array<std::uint8_t, 3>& psc,
                 std::uint32_t protection) {
    Card card;
    card.type = CardType::sle4442;
    card.memory.assign(kSle4442Size, 0xFF);
    const std::array<std::uint8_t, 4> atr{0xA2, 0x13, 0x10, 0x91};
    std::copy(atr.begin(), atr.end(), card.memory.begin());
    std::copy(serial.begin(), serial.end(), card.memory.begin() + kSle4442SerialOffset);
    card.protection = protection;
    card.error_counter = kErrorCounterFull;
    card.psc = psc;
    return card;
}

Card new_at24c64() {
    Card card;
    card.type = CardType::at24c64;
    card.memory.assign(kAt24c64Size, 0xFF);
    return card;
}

int tries_left(std::uint8_t error_counter) {
    return std::popcount(error_counter & 7u);
}

std::int32_t read_memory(const Card& card, CardType expected, std::int32_t offset,
                         std::int32_t length, std::uint8_t* out) {
    if (card.type != expected) return MWIC_E_WRONG_CARD_TYPE;
    if (!in_range(offset, length, memory_size(card.type))) return MWIC_E_RANGE;
    // An empty read succeeds even with a null out, but only after type and range have been
    // checked.
    if (length == 0) return MWIC_OK;
    if (out == nullptr) return MWIC_E_PARAM;
    std::copy_n(card.memory.begin() + offset, length, out);
    return MWIC_OK;
}

std::int32_t sle4442_present_psc(Card& card, const std::uint8_t* code, std::int32_t length,
                                 bool* verified, bool* changed) {
    *changed = false;
    if (card.type != CardType::sle4442) return MWIC_E_WRONG_CARD_TYPE;
    if (length != 3 || code == nullptr) return MWIC_E_PARAM;
    *verified = false;
    const std::uint8_t before = card.error_counter & 7u;
    if (before == 0) return MWIC_E_LOCKED;
    // The chip first uses up a try (clears the highest set bit), then compares;
    // a match sets all three bits again.
    const auto used = static_cast<std::uint8_t>(before & ~std::bit_floor(before));
    const bool match = std::equal(card.psc.begin(), card.psc.end(), code);
    card.error_counter = match ? kErrorCounterFull : used;
    *changed = card.error_counter != before;
    if (!match) return MWIC_E_PSC_REFUSED;
    *verified = true;
    return MWIC_OK;
}

std::int32_t sle4442_write(Card& card, bool verified, std::int32_t offset, std::int32_t length,
                           const std::uint8_t* data) {
    if (card.type != CardType::sle4442) return MWIC_E_WRONG_CARD_TYPE;
    if (!in_range(offset, length, kSle4442Size)) return MWIC_E_RANGE;
    if ((card.error_counter & 7u) == 0) return MWIC_E_LOCKED;
    if (!verified) return MWIC_E_NOT_VERIFIED;
    if (length == 0) return MWIC_OK;
    if (data == nullptr) return MWIC_E_PARAM;
    // Only bytes below 32 have protection bits: a write at offset 30 of length 4 checks bytes 30
    // and 31 and never 32 and 33. The whole span is checked before copying, so a refused write
    // changes nothing.
    for (std::int32_t i = offset; i < offset + length && i < kSle4442ProtectedSpan; ++i) {
        if (((card.protection >> i) & 1u) == 0) return MWIC_E_PROTECTED;
    }
    std::copy_n(data, length, card.memory.begin() + offset);
    return MWIC_OK;
}

std::int32_t sle4442_change_psc(Card& card, bool verified, std::int32_t length,
                                const std::uint8_t* code) {
    if (card.type != CardType::sle4442) return MWIC_E_WRONG_CARD_TYPE;
    if (length != 3 || code == nullptr) return MWIC_E_PARAM;
    if ((card.error_counter & 7u) == 0) return MWIC_E_LOCKED;
    if (!verified) return MWIC_E_NOT_VERIFIED;
    std::copy_n(code, 3, card.psc.begin());
    return MWIC_OK;
}

std::int32_t at24c64_write(Card& card, std::int32_t offset, std::int32_t length,
                           const std::uint8_t* data) {
    if (card.type != CardType::at24c64) return MWIC_E_WRONG_CARD_TYPE;
    if (offset < 0 || offset >= kAt24c64Size || length < 0 || length > kAt24c64Page) {
        return MWIC_E_RANGE;
    }
    if (length == 0) return MWIC_OK;
    if (data == nullptr) return MWIC_E_PARAM;
    // Start of offset's 32-byte page; the low five bits then wrap inside it. Offset 40 with length
    // 30 writes 40 to 63 and then 32 to 37, all inside the page starting at 32.
    const std::int32_t page = offset & ~(kAt24c64Page - 1);
    for (std::int32_t i = 0; i < length; ++i) {
        card.memory[page + ((offset + i) & (kAt24c64Page - 1))] = data[i];
    }
    return MWIC_OK;
}

std::int32_t program_memory(Card& card, std::int32_t offset, std::int32_t length,
                            const std::uint8_t* data) {
    // The size comes from the card's own type, so either family is accepted without a type check.
    if (!in_range(offset, length, memory_size(card.type))) return MWIC_E_RANGE;
    if (length == 0) return MWIC_OK;
    if (data == nullptr) return MWIC_E_PARAM;
    std::copy_n(data, length, card.memory.begin() + offset);
    return MWIC_OK;
}

} // namespace mwic
