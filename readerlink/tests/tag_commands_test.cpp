// Tag command exports over the pseudo-terminal: the bytes each puts on the
// line, what the reply does to the caller's buffer, and arguments refused
// before anything is sent.
#include <functional>

#include "sim_fixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
// Twenty-four bytes counting up from 0x00, so the hex in a payload shows which bytes a call took:
// four give "00010203", sixteen end in "0F", and all 24 end in "17".
const Bytes kData24 = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
                       0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
// Its hex "1234ABCD" is easy to spot in a payload; every case that sends a password or a new
// secret uses it.
const Bytes kPassword = {0x12, 0x34, 0xAB, 0xCD};

struct LineCase {
    const char* name;
    // The call gets the fixture's handle and a zeroed 256-byte buffer, which write-style calls
    // ignore, and must return 0 against the empty status-0 reply that check queues.
    std::function<int32_t(int32_t, std::uint8_t*)> call;
    std::string expected; // whole frame when it starts with '~', else the payload
};

// The payload characters of a request frame.
std::string payload_of(const std::string& frame) {
    // A frame needs at least ten characters: '~', six header characters, two characters before the
    // CR, and the CR. Anything shorter gives a marker string that fails the comparison instead of
    // a substr out of range.
    if (frame.size() < 10) return "<short frame>";
    // Skips '~' and the six header characters and drops the last three. For example,
    // "~0022040318F4\r" has 14 characters, so substr(7, 4) gives "0318".
    return frame.substr(7, frame.size() - 10);
}

class TagLine : public SimulatorTest {
  protected:
    // Per case: earlier requests are forgotten so last_request() belongs to this call, and an
    // empty status-0 reply is queued so the call completes and returns 0.
    void check(const std::vector<LineCase>& cases) {
        for (const auto& c : cases) {
            server_->clear_requests();
            reply_with(frame(0, {}));
            Bytes buffer(256, 0);
            EXPECT_EQ(c.call(handle_, buffer.data()), 0) << c.name;
            const std::string line = last_request();
            // A leading '~' asks for the whole frame, which also pins the header and the two
            // characters before the CR. Other cases check only how the arguments are encoded.
            if (c.expected.front() == '~')
                EXPECT_EQ(line, c.expected) << c.name;
            else
                EXPECT_EQ(payload_of(line), c.expected) << c.name;
        }
    }
};

} // namespace

// Em4150 and Em4100 requests. In "~0022040318F4\r" the six header characters are "00", "22" and
// "04". "00" is shared by the Em4150 calls, where Em4100 uses "01". "22" marks the read, where
// writes use "21". "04" counts the payload characters, here "0318": word 3 and count 0x18 = 24.
TEST_F(TagLine, Em41xx) {
    check({
        {"rd_4150_worked", [](int32_t h, std::uint8_t* b) { return rd_4150(h, 3, 24, b); },
         "~0022040318F4\r"},
        {"rdid_4150_worked", [](int32_t h, std::uint8_t* b) { return rdid_4150(h, b); },
         "~00230025\r"},
        {"rdid_4100_worked", [](int32_t h, std::uint8_t* b) { return rdid_4100(h, b); },
         "~01230026\r"},
        {"wr_4150_worked",
         [](int32_t h, std::uint8_t*) {
             // Four bytes make eight payload characters, so with the word "03" the length field
             // reads 0A (10).
             const std::uint8_t d[] = {0x0A, 0x05, 0x00, 0x00};
             return wr_4150(h, 3, 4, d);
         },
         "~00210A030A0500002D\r"},
        {"rd_4150_count_0", [](int32_t h, std::uint8_t* b) { return rd_4150(h, 3, 0, b); }, "0300"},
        {"rd_4150_count_200", [](int32_t h, std::uint8_t* b) { return rd_4150(h, 3, 200, b); },
         "03C8"},
        {"wr_4150_count_0", [](int32_t h, std::uint8_t*) { return wr_4150(h, 3, 0, nullptr); },
         "03"},
        {"wr_4150_word_10",
         [](int32_t h, std::uint8_t*) { return wr_4150(h, 10, 4, kData24.data()); }, "0A00010203"},
        {"csc_4150", [](int32_t h, std::uint8_t*) { return csc_4150(h, kPassword.data()); },
         "1234ABCD"},
        {"wsc_4150",
         [](int32_t h, std::uint8_t*) { return wsc_4150(h, kPassword.data(), kData24.data()); },
         "1234ABCD00010203"},
    });
}

// Ds1991 calls use header "10" and Ds1992 calls use "11". Ds1992 addresses take four characters
// ("0010", "1234") where Ds1991 addresses take two. wsc_ib91 keeps only bits 6 and 7 of its
// selector (0x41 sends 40, 0x1C0 sends C0, 0x3F sends 00). It and lsc_ib91 send 16 of the 24 data
// bytes.
TEST_F(TagLine, IButton) {
    check({
        {"rdid_ib_worked", [](int32_t h, std::uint8_t* b) { return rdid_ib(h, b); }, "~10230026\r"},
        {"rd_ib91_worked", [](int32_t h, std::uint8_t* b) { return rd_ib91(h, 0, 8, b); },
         "~1022040008F1\r"},
        {"rd_ib92_worked", [](int32_t h, std::uint8_t* b) { return rd_ib92(h, 0x10, 8, b); },
         "~11220600100855\r"},
        {"wr_ib92_worked",
         [](int32_t h, std::uint8_t*) {
             // The four-character address "0020" plus two data bytes makes eight payload
             // characters, the 08 in the header.
             const std::uint8_t d[] = {0x12, 0x34};
             return wr_ib92(h, 0x20, 2, d);
         },
         "~11210800201234B9\r"},
        {"wr_ib91_worked",
         [](int32_t h, std::uint8_t*) {
             // The address "05" plus one byte makes a four-character payload, length 04.
             const std::uint8_t d[] = {0xAB};
             return wr_ib91(h, 5, 1, d);
         },
         "~10210405AB10\r"},
        {"wsc_ib91_0x41",
         [](int32_t h, std::uint8_t*) { return wsc_ib91(h, 0x41, kData24.data()); },
         "40000102030405060708090A0B0C0D0E0F"},
        {"wsc_ib91_0x1C0",
         [](int32_t h, std::uint8_t*) { return wsc_ib91(h, 0x1C0, kData24.data()); },
         "C0000102030405060708090A0B0C0D0E0F"},
        {"wsc_ib91_0x3F",
         [](int32_t h, std::uint8_t*) { return wsc_ib91(h, 0x3F, kData24.data()); },
         "00000102030405060708090A0B0C0D0E0F"},
        {"lsc_ib91", [](int32_t h, std::uint8_t*) { return lsc_ib91(h, kData24.data()); },
         "000102030405060708090A0B0C0D0E0F"},
        {"rd_ib92_address_1234",
         [](int32_t h, std::uint8_t* b) { return rd_ib92(h, 0x1234, 8, b); }, "123408"},
        {"wr_ib91_count_0", [](int32_t h, std::uint8_t*) { return wr_ib91(h, 5, 0, nullptr); },
         "05"},
        {"wr_ib92_count_0", [](int32_t h, std::uint8_t*) { return wr_ib92(h, 0x20, 0, nullptr); },
         "0020"},
    });
}

// rdid_t5557 puts the same frame on the line as rdpage_t5557(h, 1, 8), so the two can't be told
// apart by their request. wsc_t5557(option, password) sends what wr_t5557 sends with first field
// 7, the option's low byte and four bytes, as the last two cases show. That is how 0x1FF becomes
// FF.
TEST_F(TagLine, T5557) {
    check({
        {"rdid_t5557_worked", [](int32_t h, std::uint8_t* b) { return rdid_t5557(h, b); },
         "~0223040108F4\r"},
        {"rdpage_1_8_same_request",
         [](int32_t h, std::uint8_t* b) { return rdpage_t5557(h, 1, 8, b); }, "~0223040108F4\r"},
        {"rdpage_0_24_worked", [](int32_t h, std::uint8_t* b) { return rdpage_t5557(h, 0, 24, b); },
         "~0223040018F4\r"},
        {"rd_t5557_worked", [](int32_t h, std::uint8_t* b) { return rd_t5557(h, 1, 2, 4, b); },
         "~02220601020453\r"},
        {"wr_t5557_24_bytes",
         [](int32_t h, std::uint8_t*) { return wr_t5557(h, 1, 2, 24, kData24.data()); },
         "0102000102030405060708090A0B0C0D0E0F1011121314151617"},
        {"wr_t5557_count_0", [](int32_t h, std::uint8_t*) { return wr_t5557(h, 1, 2, 0, nullptr); },
         "0102"},
        {"lsc_t5557", [](int32_t h, std::uint8_t*) { return lsc_t5557(h, kPassword.data()); },
         "1234ABCD"},
        {"wsc_t5557_worked",
         [](int32_t h, std::uint8_t*) { return wsc_t5557(h, 0, kPassword.data()); },
         "07001234ABCD"},
        {"wsc_t5557_option_cut",
         [](int32_t h, std::uint8_t*) { return wsc_t5557(h, 0x1FF, kPassword.data()); },
         "07FF1234ABCD"},
        {"wsc_is_wr_7",
         [](int32_t h, std::uint8_t*) { return wr_t5557(h, 7, 0x1FF & 0xFF, 4, kPassword.data()); },
         "07FF1234ABCD"},
    });
}

// With 24 bytes, "01" and "02" plus 48 data characters make 52 = 0x34, so the header reads 02, 21,
// 34.
TEST_F(SimulatorTest, WrT5557HeaderCountsItsPayload) {
    reply_with(frame(0, {}));
    EXPECT_EQ(wr_t5557(handle_, 1, 2, 24, kData24.data()), 0);
    EXPECT_EQ(last_request().substr(1, 6), "022134"); // 52 characters
}

// What a reply does to the caller's buffer, once per family.
struct BufferCase {
    const char* name;
    // The whole reply frame queued before the call.
    std::string reply;
    std::function<int32_t(int32_t, std::uint8_t*)> call;
    // 0 when the reply is taken, the reader's status when it is nonzero, and 34 when the reply
    // payload is longer than the call accepts.
    int32_t result;
    Bytes buffer_after; // the first bytes of a buffer that started as 0xEE
};

// In each family, a shorter reply than asked for is copied as far as it goes and the buffer keeps
// 0xEE after it. A too-long reply returns 34 and leaves the first bytes at 0xEE. A nonzero status
// is returned while its payload still lands in the buffer. wsc_ib91 accepts an 8-byte reply, and a
// read of 200 takes a 127-byte reply whole.
TEST_F(SimulatorTest, ReplyLengthsAndBuffers) {
    const BufferCase cases[] = {
        {"em_short_reply_writes_what_came",
         frame(0, {0x11, 0x22}),
         [](int32_t h, std::uint8_t* b) { return rdid_4150(h, b); },
         0,
         {0x11, 0x22, 0xEE, 0xEE}},
        {"em_long_reply_untouched",
         frame(0, Bytes(26, 0x33)),
         [](int32_t h, std::uint8_t* b) { return rd_4150(h, 3, 24, b); },
         34,
         {0xEE, 0xEE}},
        {"em_status_still_delivers",
         frame(5, {0x44, 0x55, 0x66, 0x77}),
         [](int32_t h, std::uint8_t* b) { return rdid_4150(h, b); },
         5,
         {0x44, 0x55, 0x66, 0x77}},
        {"ib_short_reply",
         frame(0, {1, 2, 3, 4, 5, 6}),
         [](int32_t h, std::uint8_t* b) { return rdid_ib(h, b); },
         0,
         {1, 2, 3, 4, 5, 6, 0xEE, 0xEE}},
        {"ib_write_reply_too_long",
         frame(0, Bytes(5, 0)),
         [](int32_t h, std::uint8_t*) { return wr_ib91(h, 5, 1, kData24.data()); },
         34,
         {0xEE}},
        {"ib_wsc_takes_8",
         frame(0, Bytes(8, 0)),
         [](int32_t h, std::uint8_t*) { return wsc_ib91(h, 0, kData24.data()); },
         0,
         {0xEE}},
        {"ib_status_still_delivers",
         frame(7, {9, 8}),
         [](int32_t h, std::uint8_t* b) { return rd_ib92(h, 0, 2, b); },
         7,
         {9, 8, 0xEE}},
        {"t5557_short_reply",
         frame(0, {1, 2, 3, 4, 5}),
         [](int32_t h, std::uint8_t* b) { return rdpage_t5557(h, 1, 8, b); },
         0,
         {1, 2, 3, 4, 5, 0xEE, 0xEE, 0xEE}},
        {"t5557_long_reply_untouched",
         frame(0, Bytes(6, 0x33)),
         [](int32_t h, std::uint8_t* b) { return rd_t5557(h, 1, 2, 4, b); },
         34,
         {0xEE, 0xEE}},
        {"t5557_status_still_delivers",
         frame(3, {0xA1}),
         [](int32_t h, std::uint8_t* b) { return rdpage_t5557(h, 0, 24, b); },
         3,
         {0xA1, 0xEE}},
        {"read_of_200_gets_at_most_127", frame(0, Bytes(127, 0x5A)),
         [](int32_t h, std::uint8_t* b) { return rd_4150(h, 3, 200, b); }, 0, Bytes(127, 0x5A)},
    };
    // Each case queues its own reply. No clear_requests is needed here because only the return
    // value and the buffer are checked.
    for (const auto& c : cases) {
        reply_with(c.reply);
        // The 0xEE fill makes every byte the call wrote, or left alone, visible against
        // buffer_after.
        Bytes buffer(256, 0xEE);
        EXPECT_EQ(c.call(handle_, buffer.data()), c.result) << c.name;
        // Only the first buffer_after.size() bytes are compared, so a trailing 0xEE in the
        // expected prefix pins that the byte just past the reply was not written.
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(c.buffer_after.size())),
                  c.buffer_after)
            << c.name;
    }
}

// The nineteen calls run in order while the array is built, before any reply is queued, and each
// must return ZARVEL_BAD_ARGUMENT. The write limits follow the two-character length field, which
// tops out at 255. A wr_4150 count of 127 needs 2 + 254 = 256 payload characters, and wr_ib92 or
// wr_t5557 with 126 need 4 + 252.
TEST_F(SimulatorTest, OutOfContractArgumentsSendNothing) {
    std::uint8_t buffer[256] = {};
    const std::uint8_t* data = kData24.data();
    struct Case {
        const char* name;
        int32_t result;
    };
    const Case cases[] = {
        {"rd_4150_word_256", rd_4150(handle_, 256, 4, buffer)},
        {"rd_4150_word_-1", rd_4150(handle_, -1, 4, buffer)},
        {"rd_4150_count_246", rd_4150(handle_, 3, 246, buffer)},
        {"rd_4150_count_-1", rd_4150(handle_, 3, -1, buffer)},
        {"wr_4150_count_127", wr_4150(handle_, 3, 127, data)},
        {"wr_4150_count_-4", wr_4150(handle_, 3, -4, data)},
        {"wr_4150_word_300", wr_4150(handle_, 300, 4, data)},
        {"rd_ib91_address_256", rd_ib91(handle_, 256, 8, buffer)},
        {"rd_ib91_count_300", rd_ib91(handle_, 0, 300, buffer)},
        {"wr_ib91_count_127", wr_ib91(handle_, 0, 127, data)},
        {"rd_ib92_address_65536", rd_ib92(handle_, 65536, 8, buffer)},
        {"rd_ib92_address_-1", rd_ib92(handle_, -1, 8, buffer)},
        {"wr_ib92_count_126", wr_ib92(handle_, 0, 126, data)},
        {"rdpage_page_256", rdpage_t5557(handle_, 256, 8, buffer)},
        {"rdpage_count_246", rdpage_t5557(handle_, 0, 246, buffer)},
        {"rd_t5557_field2_256", rd_t5557(handle_, 1, 256, 4, buffer)},
        {"rd_t5557_field1_-1", rd_t5557(handle_, -1, 2, 4, buffer)},
        {"wr_t5557_count_126", wr_t5557(handle_, 1, 2, 126, data)},
        {"wr_t5557_field1_256", wr_t5557(handle_, 256, 2, 4, data)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, ZARVEL_BAD_ARGUMENT) << c.name;
    // The line carried nothing before this probe.
    EXPECT_EQ(turn_off(handle_), 0);
    // Any character a refused call had sent would come before the turn-off frame here, so equality
    // shows the line carried none.
    EXPECT_EQ(server_->received(), "~00260028\r");
}

// The largest writes that are accepted: 10 frame characters, plus 2 for the word and 252 for 126
// bytes, make 264 with length 254. The Ds1992 and T5557 writes carry four address or field
// characters, so 125 bytes also reach 254.
TEST_F(SimulatorTest, LargestWritesStillFit) {
    reply_with(frame(0, {}));
    const Bytes big(126, 0x42);
    EXPECT_EQ(wr_4150(handle_, 255, 126, big.data()), 0);
    EXPECT_EQ(last_request().size(), 10u + 2 + 252);
    EXPECT_EQ(wr_ib92(handle_, 0xFFFF, 125, big.data()), 0);
    EXPECT_EQ(last_request().size(), 10u + 4 + 250);
    EXPECT_EQ(wr_t5557(handle_, 255, 255, 125, big.data()), 0);
    EXPECT_EQ(last_request().size(), 10u + 4 + 250);
}
