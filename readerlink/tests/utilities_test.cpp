// The hex and memory utility exports, one table each.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarvel.h"

namespace {
using Bytes = std::vector<std::uint8_t>;
}

// One copy inside the bytes {1, 2, 3, 4, 5}; from and to are offsets of source and destination.
struct CopyCase {
    const char* name;
    int from, to, count;
    Bytes result;
};

// zarvel_memcpy takes the source first and copies overlapping ranges as if through a temporary.
// up_overlap moves 1, 2, 3, 4 to offsets 1 to 4, giving {1, 1, 2, 3, 4}. Counts of zero or less
// change nothing.
TEST(Memcpy, OverlapsAndCounts) {
    const CopyCase cases[] = {
        {"up_overlap", 0, 1, 4, {1, 1, 2, 3, 4}}, {"down_overlap", 1, 0, 4, {2, 3, 4, 5, 5}},
        {"zero_count", 0, 1, 0, {1, 2, 3, 4, 5}}, {"negative_count", 0, 1, -3, {1, 2, 3, 4, 5}},
        {"same_place", 2, 2, 3, {1, 2, 3, 4, 5}}, {"disjoint", 0, 3, 2, {1, 2, 3, 1, 2}},
    };
    for (const auto& c : cases) {
        Bytes b{1, 2, 3, 4, 5};
        zarvel_memcpy(b.data() + c.from, b.data() + c.to, c.count);
        EXPECT_EQ(b, c.result) << c.name;
    }
}

// The library also exports the copy as "memcpy" under symbol version ZARVEL_1. dlvsym asks for
// that version by name, which the C library's memcpy does not carry.
TEST(Memcpy, ReachableByItsVersionedName) {
    void* lib = dlopen(ZARVEL_SONAME, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    using Copy = void (*)(const void*, void*, int32_t);
    auto copy = reinterpret_cast<Copy>(dlvsym(lib, "memcpy", "ZARVEL_1"));
    ASSERT_NE(copy, nullptr);
    const char source[] = "abc";
    char destination[4] = {};
    // Four bytes include the terminator of "abc", so destination becomes a complete string.
    copy(source, destination, 4); // source first
    EXPECT_STREQ(destination, "abc");
    dlclose(lib);
}

struct TextToBytes {
    const char* text;
    int count;
    Bytes result; // buffer starts as 5 x 0xEE
};

// strtohex turns count pairs of hex digits, either case, into bytes. It stops at the first pair
// that isn't two hex digits: "12G4" gives only 0x12, "12" with count 4 gives one byte, and "1"
// gives none. It returns 0 in every case, including counts of zero or less.
TEST(Strtohex, Table) {
    const TextToBytes cases[] = {
        {"0aFF", 2, {0x0A, 0xFF, 0xEE, 0xEE, 0xEE}}, {"12G4", 2, {0x12, 0xEE, 0xEE, 0xEE, 0xEE}},
        {"1234", 1, {0x12, 0xEE, 0xEE, 0xEE, 0xEE}}, {"12", 4, {0x12, 0xEE, 0xEE, 0xEE, 0xEE}},
        {"1", 4, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},    {"abcdef", 3, {0xAB, 0xCD, 0xEF, 0xEE, 0xEE}},
        {"1234", 0, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE}}, {"1234", -1, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
        {"", 2, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
    };
    for (const auto& c : cases) {
        Bytes b(5, 0xEE);
        EXPECT_EQ(strtohex(c.text, b.data(), c.count), 0);
        EXPECT_EQ(b, c.result) << c.text << " / " << c.count;
    }
}

struct BytesToText {
    Bytes bytes;
    int count;
    const char* result; // buffer starts as "########"
};

// hextostr writes two uppercase characters per byte and no terminator, so the '#' after them stay
// and the string still ends at text[8].
TEST(Hextostr, Table) {
    const BytesToText cases[] = {
        {{0x0A, 0xFF}, 2, "0AFF####"},  {{0x00, 0x7B, 0xC9, 0x10}, 4, "007BC910"},
        {{0x0A, 0xFF}, 1, "0A######"},  {{0x0A, 0xFF}, 0, "########"},
        {{0x0A, 0xFF}, -2, "########"},
    };
    for (const auto& c : cases) {
        char text[9] = "########";
        EXPECT_EQ(hextostr(c.bytes.data(), text, c.count), 0);
        EXPECT_STREQ(text, c.result);
    }
}

struct TextToInt {
    const char* text;
    int digits;
    int32_t result;
};

// hextoint reads at most digits characters and at most eight, stopping at the first character
// outside 0-9 and A-F. Lowercase stops it ("1a" gives 1), and the terminator stops "ABC" at 0xABC.
// Eight Fs fill all 32 bits and read as -1. A digits of zero or less, or a first character that
// isn't a digit, gives 0.
TEST(Hextoint, Table) {
    const TextToInt cases[] = {
        {"1A2B", 4, 0x1A2B},
        {"1A2B", 2, 0x1A},
        {"123456789", 9, 0x12345678},
        {"1a", 2, 1},
        {"", 1, 0},
        {"", 8, 0},
        {"G1", 1, 0},
        {"G1", 8, 0},
        {"FFFFFFFF", 8, -1},
        {"7FFFFFFF", 8, 0x7FFFFFFF},
        {"12", 0, 0},
        {"12", -5, 0},
        {"5G", 2, 5},
        {"0A", 2, 10},
        {"ABC", 100, 0xABC},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hextoint(c.text, c.digits), c.result) << c.text;
}

struct StatusTextCase {
    int32_t status;
    const char* text;
};

// zarvel_status_text returns a string for every case here. 0x07 and 255 get the generic
// reader-status text, while 256, -3 and INT32_MIN get "not a result of this library".
TEST(StatusText, EveryResultHasItsMeaning) {
    const StatusTextCase cases[] = {
        {ZARVEL_OK, "success"},
        {ZARVEL_WRITE_FAILED,
         "the request could not be written to the reader (or the port could not be opened)"},
        {ZARVEL_BAD_ARGUMENT, "argument out of range; nothing sent"},
        {ZARVEL_FRAME_FAILURE, "no valid reply from the reader"},
        {ZARVEL_STATUS_NO_TAG, "no tag of that kind in the field"},
        {ZARVEL_STATUS_WRONG_PASSWORD, "password refused"},
        {ZARVEL_STATUS_WRITE_REFUSED, "write refused (protected, locked or not logged in)"},
        {ZARVEL_STATUS_OUT_OF_RANGE, "out of range"},
        {ZARVEL_STATUS_STORE_FAILED, "tag not saved"},
        {ZARVEL_STATUS_READ_REFUSED, "read refused"},
        {ZARVEL_STATUS_BAD_REQUEST, "malformed request"},
        {ZARVEL_STATUS_UNKNOWN_COMMAND, "unknown command"},
        {ZARVEL_STATUS_BAD_PAYLOAD, "bad payload"},
        // Reader statuses without a name, and numbers no call returns.
        {0x07, "reader status with no known meaning"},
        {255, "reader status with no known meaning"},
        {256, "not a result of this library"},
        {-3, "not a result of this library"},
        {INT32_MIN, "not a result of this library"},
    };
    for (const auto& c : cases) {
        const char* text = zarvel_status_text(c.status);
        ASSERT_NE(text, nullptr) << c.status;
        EXPECT_STREQ(text, c.text) << c.status;
    }
}
