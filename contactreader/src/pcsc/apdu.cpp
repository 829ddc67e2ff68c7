/*
 * Builds the class-FF command APDUs a contact reader uses for memory cards and decodes its replies
 * into mwic_32 statuses, error counters and protection bits. Each builder starts from `command`,
 * which gives the four header bytes; `with_data` appends a length byte and the data, and the read
 * builders append a single expected-length byte instead. Replies pass through `split` first. The
 * resulting `Response` then goes to `status_of`, `verdict_of`, `error_counter_of` or
 * `protection_of`, depending on which command it answers.
 */
#include "pcsc/apdu.h"

#include "mwic_32.h"

namespace mwic::apdu {

namespace {

// The reader interprets class FF itself, so these commands are not passed on to the card as ISO
// commands.
constexpr std::uint8_t kClass = 0xFF;
constexpr std::uint8_t kSelectSle44x2 = 0x06;
constexpr std::uint8_t kSelectI2cLarge = 0x02; // 32 to 1024 kbit
constexpr std::uint8_t kPageSize32 = 0x05;     // 2^5-byte pages

Bytes command(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2) {
    return {kClass, ins, p1, p2};
}

// The length byte is the data size cut to 8 bits, so data must stay within 1 to 255 bytes.
// Example: presenting code c1 c2 c3 gives FF 20 00 00 03 c1 c2 c3.
Bytes with_data(Bytes head, std::span<const std::uint8_t> data) {
    head.push_back(static_cast<std::uint8_t>(data.size()));
    head.insert(head.end(), data.begin(), data.end());
    return head;
}

// Addresses go big-endian into P1 and P2. Example: address 0x1F40 gives P1 = 1F and P2 = 40.
std::uint8_t high(int address) {
    return static_cast<std::uint8_t>((address >> 8) & 0xFF);
}
std::uint8_t low(int address) {
    return static_cast<std::uint8_t>(address & 0xFF);
}

} // namespace

std::vector<Bytes> select(CardType type) {
    if (type == CardType::sle4442) {
        const std::uint8_t kind[] = {kSelectSle44x2};
        return {with_data(command(0xA4, 0, 0), kind)};
    }
    const std::uint8_t kind[] = {kSelectI2cLarge};
    const std::uint8_t page[] = {kPageSize32};
    return {with_data(command(0xA4, 0, 0), kind), with_data(command(0x01, 0, 0), page)};
}

// The last byte is Le, the number of bytes wanted, so `length` must be 1 to 255 (kMaxChunk).
Bytes read(int address, int length) {
    Bytes out = command(0xB0, high(address), low(address));
    out.push_back(static_cast<std::uint8_t>(length));
    return out;
}

Bytes write(int address, std::span<const std::uint8_t> data) {
    return with_data(command(0xD0, high(address), low(address)), data);
}

Bytes read_error_counter() {
    Bytes out = command(0xB1, 0, 0);
    out.push_back(0x04); // the counter and three dummy bytes
    return out;
}

Bytes read_protection() {
    Bytes out = command(0xB2, 0, 0);
    out.push_back(0x04);
    return out;
}

// The span has a fixed size of 3, so a code of any other length is stopped at compile time, not
// here.
Bytes present_code(std::span<const std::uint8_t, 3> code) {
    return with_data(command(0x20, 0, 0), code);
}

Bytes change_code(std::span<const std::uint8_t, 3> code) {
    return with_data(command(0xD2, 0, 1), code);
}

// The last two bytes form the status word and everything before them is data. Example: 07 00 00 00
// 90 00 gives four data bytes and sw 9000.
std::optional<Response> split(std::span<const std::uint8_t> raw) {
    if (raw.size() < 2) return std::nullopt;
    Response r;
    r.data.assign(raw.begin(), raw.end() - 2);
    r.sw = static_cast<std::uint16_t>(raw[raw.size() - 2] << 8 | raw[raw.size() - 1]);
    return r;
}

std::int32_t status_of(std::uint16_t sw) {
    switch (sw) {
    case kSwOk:
        return MWIC_OK;
    case 0x6A81: // function not supported: no card of the selected family
    case 0x6D00: // instruction not supported
    case 0x6E00: // class not supported
        return MWIC_E_WRONG_CARD_TYPE;
    case 0x6B00: // wrong address
    case 0x6A82:
    case 0x6700: // wrong length
        return MWIC_E_RANGE;
    case 0x6982: // security status not satisfied
        return MWIC_E_NOT_VERIFIED;
    case 0x6983: // authentication method blocked
        return MWIC_E_LOCKED;
    default:
        return MWIC_E_IO; // memory failure, or an answer not known here
    }
}

// The checks run in order. 63 Cx is tested first, then 90 00 with four data bytes, then 90 xx with
// no data. Only after those do other words fall to `status_of`.
Verdict verdict_of(const Response& response) {
    const auto counted = [](std::uint8_t counter) {
        counter &= 7u;
        return Verdict{counter == kErrorCounterFull ? MWIC_OK : MWIC_E_PSC_REFUSED, counter};
    };
    if ((response.sw & 0xFFF0) == 0x63C0) {
        // x tries left means x low counter bits are set. Example: 63 C2 gives counter 0b011 = 3. A
        // count above 3 cannot fit in the 3-bit counter, so it is reported as MWIC_E_IO.
        const int tries = response.sw & 0x0F;
        if (tries > 3) return {MWIC_E_IO, std::nullopt};
        return {MWIC_E_PSC_REFUSED, static_cast<std::uint8_t>((1u << tries) - 1u)};
    }
    if (response.sw == kSwOk && response.data.size() == 4) return counted(response.data[0]);
    // Here the low byte is the counter. 90 07 is accepted; 90 03 is refused with counter 3. A bare
    // 90 00 gives counter 0, so it is refused.
    if ((response.sw & 0xFF00) == 0x9000 && response.data.empty()) {
        const auto counter = static_cast<std::uint8_t>(response.sw & 0xFF);
        if (counter > 7) return {MWIC_E_IO, std::nullopt};
        return counted(counter);
    }
    // A 90 00 that reaches this point carries data of some length other than 0 or 4. It would map
    // to MWIC_OK, so it is turned into MWIC_E_IO instead.
    const std::int32_t status = status_of(response.sw);
    return {status == MWIC_OK ? MWIC_E_IO : status, std::nullopt};
}

std::optional<std::uint8_t> error_counter_of(const Response& response) {
    if (response.sw != kSwOk || response.data.empty()) return std::nullopt;
    return static_cast<std::uint8_t>(response.data[0] & 7u);
}

// The bits are assembled little-endian, so data[0] holds bits 0 to 7, which cover card bytes 0 to
// 7. Example: 01 00 00 00 marks only byte 0 as writable.
std::optional<std::uint32_t> protection_of(const Response& response) {
    if (response.sw != kSwOk || response.data.size() != 4) return std::nullopt;
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < 4; ++i)
        bits |= static_cast<std::uint32_t>(response.data[i]) << (8 * i);
    return bits;
}

// Only a 4-byte answer starting A2, or a 6-byte answer starting 3B 04 A2, counts as SLE4442. An
// empty or unknown answer is treated as AT24C64.
CardType family_of_atr(std::span<const std::uint8_t> atr) {
    constexpr std::uint8_t kTwoWire = 0xA2;
    if (atr.size() == 4 && atr[0] == kTwoWire) return CardType::sle4442;
    if (atr.size() == 6 && atr[0] == 0x3B && atr[1] == 0x04 && atr[2] == kTwoWire)
        return CardType::sle4442;
    return CardType::at24c64;
}

} // namespace mwic::apdu
