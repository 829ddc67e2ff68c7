// Tag command exports: EM4100/EM4150, iButton (DS1991, DS1992) and T5557.
// Each is one row: command code, payload fields with their widths and
// ranges, expected reply length and where the reply goes.
#include "tag_command.h"
#include "zarvel.h"

using zarvel::tags::ByteString;
using zarvel::tags::Command;
using zarvel::tags::run;

namespace {

// Upper bounds for fields written as two hex digits (kByte) or four (kWord16); kMaxRead is the
// largest read count, equal to the longest reply an exchange accepts.
constexpr std::int64_t kByte = 0xFF;
constexpr std::int64_t kWord16 = 0xFFFF;
constexpr std::int64_t kMaxRead = 245;

// Command codes: family in the high byte, operation in the low byte.
enum Code : std::uint32_t {
    // Family in the high byte (0x00, 0x01, 0x02, 0x10, 0x11) and operation in the low byte, so
    // kWrIb92 is family 0x11, operation 0x21.
    kCsc4150 = 0x0020,
    kWr4150 = 0x0021,
    kRd4150 = 0x0022,
    kRdid4150 = 0x0023,
    kWsc4150 = 0x0024,
    kRdid4100 = 0x0123,
    kLscT5557 = 0x0220,
    kWrT5557 = 0x0221,
    kRdT5557 = 0x0222,
    kRdpageT5557 = 0x0223,
    kLscIb91 = 0x1020,
    kWrIb91 = 0x1021,
    kRdIb91 = 0x1022,
    kRdidIb = 0x1023,
    kWscIb91 = 0x1024,
    kWrIb92 = 0x1121,
    kRdIb92 = 0x1122,
};

} // namespace

extern "C" {

// ---- EM4100 / EM4150 ----------------------------------------------------

KIT_EXPORT int32_t KIT_CALL rdid_4100(int32_t handle, uint8_t* id) {
    // No payload; the 5-byte reply is copied to id, or dropped when id is null.
    return run(handle, {kRdid4100, {}, nullptr, nullptr, 5, id});
}

KIT_EXPORT int32_t KIT_CALL rdid_4150(int32_t handle, uint8_t* id) {
    return run(handle, {kRdid4150, {}, nullptr, nullptr, 4, id});
}

// The password is always exactly 4 bytes, sent as 8 hex digits; the 4-byte reply is dropped, so
// only the status result reaches the caller.
KIT_EXPORT int32_t KIT_CALL csc_4150(int32_t handle, const uint8_t* password) {
    const ByteString pw{password, 4, 4};
    return run(handle, {kCsc4150, {}, &pw, nullptr, 4, nullptr});
}

KIT_EXPORT int32_t KIT_CALL rd_4150(int32_t handle, int32_t first_word, int32_t count,
                                    uint8_t* buffer) {
    // count is both a payload field and the expected reply length, so buffer must hold count
    // bytes; first_word 3 with count 16 gives payload "0310" and a 16-byte reply.
    return run(
        handle,
        {kRd4150, {{first_word, 2, kByte}, {count, 2, kMaxRead}}, nullptr, nullptr, count, buffer});
}

KIT_EXPORT int32_t KIT_CALL wr_4150(int32_t handle, int32_t first_word, int32_t count,
                                    const uint8_t* data) {
    // At most 126 data bytes: 2 digits of first_word plus 252 digits of data make 254, within the
    // 255-character payload.
    const ByteString d{data, count, 126};
    return run(handle, {kWr4150, {{first_word, 2, kByte}}, &d, nullptr, 4, nullptr});
}

KIT_EXPORT int32_t KIT_CALL wsc_4150(int32_t handle, const uint8_t* first, const uint8_t* second) {
    // first and second must each hold 4 bytes; they are sent back to back as one 8-byte string of
    // 16 hex digits.
    uint8_t both[8];
    for (int i = 0; i < 4; ++i) {
        both[i] = first[i];
        both[4 + i] = second[i];
    }
    const ByteString b{both, 8, 8};
    return run(handle, {kWsc4150, {}, &b, nullptr, 4, nullptr});
}

// ---- iButton -----------------------------------------------------------

KIT_EXPORT int32_t KIT_CALL rdid_ib(int32_t handle, uint8_t* id) {
    return run(handle, {kRdidIb, {}, nullptr, nullptr, 8, id});
}

KIT_EXPORT int32_t KIT_CALL lsc_ib91(int32_t handle, const uint8_t* block) {
    const ByteString b{block, 16, 16};
    return run(handle, {kLscIb91, {}, &b, nullptr, 4, nullptr});
}

KIT_EXPORT int32_t KIT_CALL rd_ib91(int32_t handle, int32_t address, int32_t count,
                                    uint8_t* buffer) {
    return run(
        handle,
        {kRdIb91, {{address, 2, kByte}, {count, 2, kMaxRead}}, nullptr, nullptr, count, buffer});
}

KIT_EXPORT int32_t KIT_CALL wr_ib91(int32_t handle, int32_t address, int32_t count,
                                    const uint8_t* data) {
    const ByteString d{data, count, 126};
    return run(handle, {kWrIb91, {{address, 2, kByte}}, &d, nullptr, 4, nullptr});
}

KIT_EXPORT int32_t KIT_CALL wsc_ib91(int32_t handle, int32_t selector, const uint8_t* block) {
    const ByteString b{block, 16, 16};
    // Only the top two bits of selector are sent, so this field can never be refused: 0x5A becomes
    // 0x40, written "40".
    return run(handle, {kWscIb91, {{selector & 0xC0, 2, kByte}}, &b, nullptr, 8, nullptr});
}

KIT_EXPORT int32_t KIT_CALL rd_ib92(int32_t handle, int32_t address, int32_t count,
                                    uint8_t* buffer) {
    return run(
        handle,
        {kRdIb92, {{address, 4, kWord16}, {count, 2, kMaxRead}}, nullptr, nullptr, count, buffer});
}

KIT_EXPORT int32_t KIT_CALL wr_ib92(int32_t handle, int32_t address, int32_t count,
                                    const uint8_t* data) {
    const ByteString d{data, count, 125};
    // A four-digit address leaves room for 125 data bytes: 4 + 250 = 254 characters.
    return run(handle, {kWrIb92, {{address, 4, kWord16}}, &d, nullptr, 4, nullptr});
}

// ---- T5557 -------------------------------------------------------------

KIT_EXPORT int32_t KIT_CALL rdid_t5557(int32_t handle, uint8_t* id) {
    // The fixed text "0108" is what rdpage_t5557 builds for page 1 with count 8, so this reads
    // that page into the 8-byte id.
    return run(handle, {kRdpageT5557, {}, nullptr, "0108", 8, id});
}

KIT_EXPORT int32_t KIT_CALL rdpage_t5557(int32_t handle, int32_t page, int32_t count,
                                         uint8_t* buffer) {
    return run(
        handle,
        {kRdpageT5557, {{page, 2, kByte}, {count, 2, kMaxRead}}, nullptr, nullptr, count, buffer});
}

KIT_EXPORT int32_t KIT_CALL rd_t5557(int32_t handle, int32_t field1, int32_t field2, int32_t count,
                                     uint8_t* buffer) {
    return run(handle, {kRdT5557,
                        {{field1, 2, kByte}, {field2, 2, kByte}, {count, 2, kMaxRead}},
                        nullptr,
                        nullptr,
                        count,
                        buffer});
}

KIT_EXPORT int32_t KIT_CALL wr_t5557(int32_t handle, int32_t field1, int32_t field2, int32_t count,
                                     const uint8_t* data) {
    const ByteString d{data, count, 125};
    // Two fields take 4 digits, so 125 data bytes again fill 254 characters.
    return run(handle,
               {kWrT5557, {{field1, 2, kByte}, {field2, 2, kByte}}, &d, nullptr, 4, nullptr});
}

KIT_EXPORT int32_t KIT_CALL lsc_t5557(int32_t handle, const uint8_t* password) {
    const ByteString pw{password, 4, 4};
    return run(handle, {kLscT5557, {}, &pw, nullptr, 4, nullptr});
}

KIT_EXPORT int32_t KIT_CALL wsc_t5557(int32_t handle, int32_t option, const uint8_t* password) {
    const ByteString pw{password, 4, 4};
    // Reuses the write code with field1 fixed at 7; option is masked to its low byte (0x1FF sends
    // "FF"), and the 4-byte password follows, e.g. payload "07FF" plus 8 digits.
    return run(handle,
               {kWrT5557, {{7, 2, kByte}, {option & 0xFF, 2, kByte}}, &pw, nullptr, 4, nullptr});
}

} // extern "C"
