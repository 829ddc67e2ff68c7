// Card models of the virtual reader: SLE4442 and AT24C64 memory cards.
//
// Pure logic on an in-memory card; the caller loads and stores the image.
// Every operation returns a status of mwic_32.h and leaves the card untouched
// when it fails.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace mwic {

enum class CardType { sle4442, at24c64 };

inline constexpr int kSle4442Size = 256;
inline constexpr int kSle4442ProtectedSpan = 32; // bytes covered by protection bits
inline constexpr int kSle4442SerialOffset = 28;
inline constexpr int kAt24c64Size = 8192;
inline constexpr int kAt24c64Page = 32;
inline constexpr std::uint8_t kErrorCounterFull = 7; // three tries left

struct Card {
    CardType type = CardType::sle4442;
    std::vector<std::uint8_t> memory; // 256 or 8192 bytes
    // SLE4442 only (zero on AT24C64 cards):
    std::uint32_t protection = 0;   // bit i: byte i writable (1) or protected (0)
    std::uint8_t error_counter = 0; // 3 bits; each failed try clears one
    std::array<std::uint8_t, 3> psc{};

    bool operator==(const Card&) const = default;
};

// Size of the main memory of a card family.
int memory_size(CardType type);

// A fresh SLE4442: answer-to-reset header A2 13 10 91 in bytes 0-3, the
// serial in bytes 28-31, erased (FF) elsewhere; counter 7.
Card new_sle4442(const std::array<std::uint8_t, 4>& serial, const std::array<std::uint8_t, 3>& psc,
                 std::uint32_t protection);

// A fresh AT24C64, erased (FF).
Card new_at24c64();

// Number of tries left for a 3-bit error counter (its set bits).
int tries_left(std::uint8_t error_counter);

// Copies length bytes from offset of a card of the expected family into out.
std::int32_t read_memory(const Card& card, CardType expected, std::int32_t offset,
                         std::int32_t length, std::uint8_t* out);

// SLE4442 security-code check. On return *verified tells whether writes are
// allowed; *changed whether the card (its error counter) changed and must be
// stored.
std::int32_t sle4442_present_psc(Card& card, const std::uint8_t* code, std::int32_t length,
                                 bool* verified, bool* changed);

// SLE4442 main-memory write, refused whole when not verified or when a
// protected byte is touched.
std::int32_t sle4442_write(Card& card, bool verified, std::int32_t offset, std::int32_t length,
                           const std::uint8_t* data);

// SLE4442 security-code change: allowed only after an accepted code.
std::int32_t sle4442_change_psc(Card& card, bool verified, std::int32_t length,
                                const std::uint8_t* code);

// AT24C64 page write: at most one page; addresses wrap within the page.
std::int32_t at24c64_write(Card& card, std::int32_t offset, std::int32_t length,
                           const std::uint8_t* data);

// Raw write for the card-programming tool: no security code, no protection,
// no page wrap; only the range is checked.
std::int32_t program_memory(Card& card, std::int32_t offset, std::int32_t length,
                            const std::uint8_t* data);

} // namespace mwic
