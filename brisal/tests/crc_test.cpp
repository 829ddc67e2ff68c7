// CRC routines, password derivation and the seed setting, without a reader.
// Nonzero seeds are checked against Boost.CRC, an independent implementation:
// a right-shifting register preloaded with seed S is the catalogue algorithm
// with its initial value bit-reversed.
#include <gtest/gtest.h>

#include <boost/crc.hpp>
#include <cstdlib>
#include <string>
#include <vector>

#include "crc.h"
#include "seeds.h"
#include "unlock.h"

using namespace brisal;

namespace {

// Tests the CRC-8 and CRC-16 routines against published check values and against Boost.CRC, and
// checks that a seed comes back unchanged for an empty or negative length. It also checks that a
// record followed by its CRC-8 leaves a zero remainder. Further tests cover password derivation
// from a serial, blank-serial detection, seed parsing limits and the environment override read by
// current_seeds. Helpers bit-reverse a seed for Boost's initial value and turn strings into the
// pointer-and-length form the routines take. The last test sets BRISAL_CRC8_SEED and
// BRISAL_CRC16_SEED and leaves them set in the process.
std::uint32_t reverse_bits(std::uint32_t value, int width) {
    std::uint32_t out = 0;
    for (int i = 0; i < width; ++i)
        if (value & (1u << i)) out |= 1u << (width - 1 - i);
    return out;
}

// Reflected polynomial 0x31 with no final XOR, preloaded with the bit-reversed seed: seed 0x01
// becomes Boost initial value 0x80.
std::uint32_t boost_crc8(const std::string& data, std::uint32_t seed) {
    boost::crc_optimal<8, 0x31, 0, 0, true, true> crc(
        static_cast<std::uint8_t>(reverse_bits(seed, 8)));
    crc.process_bytes(data.data(), data.size());
    return crc.checksum();
}

// Same scheme at 16 bits with polynomial 0x1021: seed 0x8000 becomes initial value 0x0001.
std::uint32_t boost_crc16(const std::string& data, std::uint32_t seed) {
    boost::crc_optimal<16, 0x1021, 0, 0, true, true> crc(
        static_cast<std::uint16_t>(reverse_bits(seed, 16)));
    crc.process_bytes(data.data(), data.size());
    return crc.checksum();
}

const std::uint8_t* bytes(const std::string& s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}
// Narrows to the signed 32-bit length the routines take.
std::int32_t length(const std::string& s) {
    return static_cast<std::int32_t>(s.size());
}

} // namespace

TEST(Crc, PublishedCheckValues) {
    const std::string check = "123456789";
    EXPECT_EQ(crc8(bytes(check), 9, 0), 0xA1u);
    EXPECT_EQ(crc16(bytes(check), 9, 0), 0x2189u);
}

TEST(Crc, EmptyOrNegativeLengthGivesTheSeed) {
    const std::string data = "abc";
    // For a count of 0 or below, no byte is processed and the preloaded seed is the result.
    for (std::int32_t n : {0, -1, -100}) {
        EXPECT_EQ(crc8(bytes(data), n, 0x5D), 0x5Du);
        EXPECT_EQ(crc16(bytes(data), n, 0xBEEF), 0xBEEFu);
    }
}

TEST(Crc, NonzeroSeedsAgreeWithBoost) {
    const std::vector<std::string> inputs = {"123456789", std::string("\x00\x00\x00\x00", 4),
                                             std::string("\xFF\xFF\xFF\xFE", 4), "A",
                                             std::string(23, '\x5A')};
    for (const auto& input : inputs) {
        for (std::uint32_t seed : {0x01u, 0x3Cu, 0x80u, 0xA5u, 0xFFu})
            EXPECT_EQ(crc8(bytes(input), length(input), seed), boost_crc8(input, seed))
                << "seed " << seed;
        for (std::uint32_t seed : {0x0001u, 0x5A17u, 0x8000u, 0x1D0Fu, 0xFFFFu})
            EXPECT_EQ(crc16(bytes(input), length(input), seed), boost_crc16(input, seed))
                << "seed " << seed;
    }
}

TEST(Crc, RecordFollowedByItsCrcChecksToZeroFromAnySeed) {
    std::uint8_t record[24];
    for (int i = 0; i < 23; ++i)
        record[i] = static_cast<std::uint8_t>(i * 37 + 5);
    for (std::uint32_t seed = 0; seed < 256; ++seed) {
        // Storing the CRC of bytes 0 to 22 in byte 23 makes the CRC over all 24 bytes zero, and
        // the assertion holds for each of the 256 seeds.
        record[23] = static_cast<std::uint8_t>(crc8(record, 23, seed));
        ASSERT_EQ(crc8(record, 24, seed), 0u) << seed;
        // Flipping the low bit of any single byte, the CRC byte included, must give a nonzero
        // remainder. Each flip is undone before the next one.
        for (int i = 0; i < 24; ++i) {
            record[i] ^= 0x01;
            EXPECT_NE(crc8(record, 24, seed), 0u) << "seed " << seed << " byte " << i;
            record[i] ^= 0x01;
        }
    }
}

TEST(Password, DerivedFromSerial) {
    const Seeds seeds{0x3C, 0x5A17};
    const Serial serial{0x12, 0x34, 0x56, 0x78};
    const Password pw = derive_password(serial, seeds);
    const std::string s(serial.begin(), serial.end());
    // Byte 0 is the CRC-8 of the serial, bytes 1 and 2 are the CRC-16 low byte then high byte, and
    // byte 3 is zero.
    EXPECT_EQ(pw[0], boost_crc8(s, 0x3C));
    EXPECT_EQ(pw[1], boost_crc16(s, 0x5A17) & 0xFF);
    EXPECT_EQ(pw[2], boost_crc16(s, 0x5A17) >> 8);
    EXPECT_EQ(pw[3], 0x00);
    // Another seed pair gives another password for the same card.
    EXPECT_NE(derive_password(serial, {0x3D, 0x5A17}), pw);
    EXPECT_NE(derive_password(serial, {0x3C, 0x5A18}), pw);
}

TEST(Password, BlankSerials) {
    struct Case {
        Serial serial;
        bool blank;
    };
    // Only all-zero and all-0xFF serials are blank; a serial one bit away from either is not.
    const Case cases[] = {
        {{0x00, 0x00, 0x00, 0x00}, true},  {{0xFF, 0xFF, 0xFF, 0xFF}, true},
        {{0x00, 0x00, 0x00, 0x01}, false}, {{0xFF, 0xFF, 0xFF, 0xFE}, false},
        {{0x01, 0x00, 0x00, 0x00}, false}, {{0x7F, 0xFF, 0xFF, 0xFF}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_blank(c.serial), c.blank);
}

TEST(Seeds, ParseTable) {
    struct Case {
        const char* text;
        std::uint32_t max;
        std::optional<std::uint32_t> value;
    };
    // Decimal or 0x/0X hex is accepted up to max inclusive. Empty text, a bare prefix, trailing
    // characters, a sign, leading space and overflow give nullopt.
    const Case cases[] = {
        {"0x3C", 0xFF, 0x3C},
        {"60", 0xFF, 60},
        {"0", 0xFF, 0},
        {"255", 0xFF, 255},
        {"256", 0xFF, std::nullopt},
        {"0x100", 0xFF, std::nullopt},
        {"0xFFFF", 0xFFFF, 0xFFFF},
        {"65536", 0xFFFF, std::nullopt},
        {"", 0xFF, std::nullopt},
        {"0x", 0xFF, std::nullopt},
        {"12a", 0xFF, std::nullopt},
        {"-1", 0xFF, std::nullopt},
        {" 1", 0xFF, std::nullopt},
        {"0X1f", 0xFF, 0x1F},
        {"99999999999999999999999", 0xFFFF, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_seed(c.text, c.max), c.value) << c.text;
}

TEST(Seeds, EnvironmentOverridesAndMalformedOnesStopTheLibrary) {
    unsetenv("BRISAL_CRC8_SEED");
    unsetenv("BRISAL_CRC16_SEED");
    // With both variables unset, the lookup still succeeds.
    ASSERT_TRUE(current_seeds().has_value());
    setenv("BRISAL_CRC8_SEED", "0x11", 1);
    setenv("BRISAL_CRC16_SEED", "4660", 1);
    ASSERT_TRUE(current_seeds().has_value());
    EXPECT_EQ(current_seeds()->crc8, 0x11u);
    EXPECT_EQ(current_seeds()->crc16, 0x1234u);
    // One out-of-range variable fails the whole lookup even though the other still parses.
    setenv("BRISAL_CRC8_SEED", "300", 1);
    EXPECT_FALSE(current_seeds().has_value());
    setenv("BRISAL_CRC8_SEED", "0x11", 1);
    setenv("BRISAL_CRC16_SEED", "zz", 1);
    EXPECT_FALSE(current_seeds().has_value());
}
