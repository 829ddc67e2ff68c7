// Brisal's calls into mwic_32, checked against the recording fake loaded by
// name ahead of the stand-in (LD_LIBRARY_PATH): the exact calls, their
// arguments, and how each status is judged.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "brisal.h"
#include "seeds.h"
#include "unlock.h"

namespace {

using Lines = std::vector<std::string>;

// Each test starts with no seed overrides, so current_seeds yields the build's defaults. It also
// starts with a fresh log path for the fake, no forced results and no card image. TearDown deletes
// the scratch folder with everything the fake wrote.
class FakeContactTest : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("BRISAL_CRC8_SEED");
        unsetenv("BRISAL_CRC16_SEED");
        char pattern[] = "/tmp/brisal-fake-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        log_ = dir_ / "calls.log";
        // The fake appends each call to this file, which calls() reads back.
        setenv("MWIC_FAKE_LOG", log_.c_str(), 1);
        for (const char* f : {"srd_4442", "csc_4442", "swr_4442", "srd_24c64", "swr_24c64"})
            unsetenv((std::string("MWIC_FAKE_RESULT_") + f).c_str());
        unsetenv("MWIC_FAKE_CARD");
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    Lines calls() {
        Lines lines;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        // Deleting the log after reading it means the next check counts only the calls made since,
        // which the case loops rely on.
        std::filesystem::remove(log_);
        return lines;
    }
    // An AT24C64 image for the fake: the data-card header at 32, the record
    // count at 69-70, record r (from the card's first) filled with r + 1.
    void at24c64(int first_record, int record_count, uint8_t marker = 0x0A) {
        // Bytes never set stay 0xFF, as on erased memory.
        std::vector<uint8_t> memory(8192, 0xFF);
        memory[32] = marker;
        memory[33] = static_cast<uint8_t>(first_record);
        // Bytes 56 to 70 are the header extension; the Reads test expects header[2] to come back
        // as byte 56 (0xB0). Bytes 69 and 70 are overwritten with the count just below.
        for (int i = 0; i < 15; ++i)
            memory[static_cast<size_t>(56 + i)] = static_cast<uint8_t>(0xB0 + i);
        // The count is stored low byte first: 1015 becomes F7 03.
        memory[69] = static_cast<uint8_t>(record_count & 0xFF);
        memory[70] = static_cast<uint8_t>(record_count >> 8);
        // Records run from 72 in 8-byte steps, and the last whole one ends at 8192: r runs 0 to
        // 1014, so 1015 records with the last at 8184. The fill byte r + 1 wraps past 255.
        for (int r = 0; 72 + 8 * r + 8 <= 8192; ++r)
            for (int i = 0; i < 8; ++i)
                memory[static_cast<size_t>(72 + 8 * r + i)] = static_cast<uint8_t>(r + 1);
        const auto path = dir_ / "card.hex";
        std::ofstream out(path);
        for (size_t i = 0; i < memory.size(); ++i) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02X", memory[i]);
            // Writes 32 bytes per text line as two uppercase hex digits each.
            out << hex << ((i % 32 == 31) ? "\n" : "");
        }
        out.close();
        setenv("MWIC_FAKE_CARD", path.c_str(), 1);
    }
    // The value is a comma-separated list, one entry per call in order. In RecordReadFailures,
    // "-,-106" lets the first srd_24c64 call through and fails the second.
    static void force(const char* function, const char* results) {
        setenv((std::string("MWIC_FAKE_RESULT_") + function).c_str(), results, 1);
    }

    std::filesystem::path dir_, log_;
};

// Uppercase pairs without separators, matching the byte arguments in the fake's log lines.
std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", p[i]);
        s += b;
    }
    return s;
}

} // namespace

// The other tests only mean something if srd_4442 resolves to a library whose path contains
// /fake/.
TEST_F(FakeContactTest, TheFakeIsTheOneLoaded) {
    Dl_info info{};
    ASSERT_NE(dladdr(dlsym(RTLD_DEFAULT, "srd_4442"), &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find("/fake/"), std::string::npos) << info.dli_fname;
}

// Only bytes 0 to 22 are filled in.
TEST_F(FakeContactTest, KeyWriteSequence) {
    std::array<uint8_t, 24> record{};
    for (size_t i = 0; i < 23; ++i)
        record[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(wrkey_4442(7, record.data()), 0);
    // The default fake card's serial is 01 02 03 04.
    const auto pw = brisal::derive_password({1, 2, 3, 4}, *brisal::current_seeds());
    // Expected calls: a 4-byte serial read at 28, then a code of only 3 bytes (the fourth password
    // byte, always 0x00, is not sent), then the 24-byte write at 32. The record is hexed after the
    // call, so the expected write holds whatever wrkey_4442 left in it.
    EXPECT_EQ(calls(), (Lines{"srd_4442 7 28 4", "csc_4442 7 3 " + hex(pw.data(), 3),
                              "swr_4442 7 32 24 " + hex(record.data(), 24)}));
}

TEST_F(FakeContactTest, KeyReadSequence) {
    std::array<uint8_t, 24> record{};
    rdkey_4442(7, record.data());
    // A key read is one 24-byte read at 32 with no serial read and no code.
    EXPECT_EQ(calls(), (Lines{"srd_4442 7 32 24"}));
}

// Each case forces one function's status and checks both the export's result and how many calls
// were made. For example, code_refused_stops ends after 2 calls with -107 and no write.
// header_write_positive_is_zero turns swr_24c64's 3 into 0.
TEST_F(FakeContactTest, StatusTests) {
    std::array<uint8_t, 24> record{};
    struct Case {
        const char* name;
        const char* function;
        const char* forced;
        int32_t (*call)(uint8_t*);
        int32_t result;
        size_t calls;
    };
    const Case cases[] = {
        // The unlock step counts only negative statuses as failures: a
        // positive serial read goes on, and the untouched (zeroed) serial is
        // then blank.
        {"serial_read_positive_is_not_failure", "srd_4442", "5",
         [](uint8_t* r) { return wrkey_4442(7, r); }, BRISAL_BLANK_SERIAL, 1},
        {"serial_read_negative_stops", "srd_4442", "-103",
         [](uint8_t* r) { return wrkey_4442(7, r); }, -103, 1},
        {"code_positive_is_success", "csc_4442", "2", [](uint8_t* r) { return wrkey_4442(7, r); },
         0, 3},
        {"code_refused_stops", "csc_4442", "-107", [](uint8_t* r) { return wrkey_4442(7, r); },
         -107, 2},
        {"write_status_passed_on", "swr_4442", "9", [](uint8_t* r) { return wrkey_4442(7, r); }, 9,
         3},
        // The key read counts any nonzero status.
        {"key_read_positive_fails", "srd_4442", "4", [](uint8_t* r) { return rdkey_4442(7, r); }, 4,
         1},
        {"header_write_positive_is_zero", "swr_24c64", "3",
         [](uint8_t* r) { return wrdata_c64(7, r); }, 0, 1},
        {"header_write_negative", "swr_24c64", "-106", [](uint8_t* r) { return wrdata_c64(7, r); },
         -106, 1},
    };
    for (const auto& c : cases) {
        force(c.function, c.forced);
        EXPECT_EQ(c.call(record.data()), c.result) << c.name;
        EXPECT_EQ(calls().size(), c.calls) << c.name;
        // Cleared so the forced status does not carry over into the next case.
        unsetenv((std::string("MWIC_FAKE_RESULT_") + c.function).c_str());
    }
}

TEST_F(FakeContactTest, DataCardHeaderWritesExactlyTwoBytes) {
    at24c64(0, 0);
    uint8_t header[2] = {0x00, 0x42};
    EXPECT_EQ(wrdata_c64(7, header), 0);
    // The marker 0x0A replaces the caller's first byte, and the second byte is written as given.
    EXPECT_EQ(calls(), (Lines{"swr_24c64 7 32 2 0A42"}));
}

// The first read address is 72 + 8 × (first_after − card_first). In sequence_byte_2, card first 2
// and request 4 give 72 + 16 = 88.
struct RecordCase {
    const char* name;
    int card_first, card_count; // the card
    int first, count;           // the request
    int32_t result;
    int first_after, count_after;
    int first_address; // of the first record read, or 0
    uint8_t marker = 0x0A;
};

class RecordsC64 : public FakeContactTest, public ::testing::WithParamInterface<RecordCase> {};

// Makes gtest show the case name instead of the struct's bytes in failure messages.
void PrintTo(const RecordCase& c, std::ostream* os) {
    *os << c.name;
}

TEST_P(RecordsC64, Reads) {
    const RecordCase& c = GetParam();
    at24c64(c.card_first, c.card_count, c.marker);
    // 0xEE sentinels show any byte the read wrote.
    std::vector<uint8_t> records(8 * 1100, 0xEE);
    std::array<uint8_t, 17> header{};
    header.fill(0xEE);
    int32_t count = c.count, first = c.first;
    EXPECT_EQ(rdrec_c64(7, records.data(), &count, &first, header.data()), c.result);
    EXPECT_EQ(count, c.count_after);
    EXPECT_EQ(first, c.first_after);
    const Lines lines = calls();
    // A wrong marker stops after the header read, and the caller's header is left untouched.
    if (c.result == BRISAL_NOT_DATA_CARD) {
        EXPECT_EQ(lines, (Lines{"srd_24c64 7 32 24"}));
        EXPECT_EQ(header[0], 0xEE);
        return;
    }
    // Header, extension, then one 8-byte read per record delivered.
    ASSERT_EQ(lines.size(), 2u + static_cast<size_t>(c.count_after));
    EXPECT_EQ(lines[0], "srd_24c64 7 32 24");
    EXPECT_EQ(lines[1], "srd_24c64 7 56 15");
    EXPECT_EQ(header[0], 0x0A);
    EXPECT_EQ(header[1], c.card_first);
    EXPECT_EQ(header[2], 0xB0);
    for (int i = 0; i < c.count_after; ++i) {
        const int address = c.first_address + 8 * i;
        EXPECT_EQ(lines[static_cast<size_t>(2 + i)],
                  "srd_24c64 7 " + std::to_string(address) + " 8");
        // Record bytes equal (address − 72) / 8 + 1 from the fill, so address 88 must deliver 3;
        // this shows each record came from the right place.
        EXPECT_EQ(records[static_cast<size_t>(8 * i)],
                  static_cast<uint8_t>((address - 72) / 8 + 1));
    }
    EXPECT_EQ(records[static_cast<size_t>(8 * c.count_after)], 0xEE); // nothing beyond
}

// end_of_memory asks for 10 from 1010 but gets 5 (1010 to 1014, starting at 8152).
// end_of_memory_big_count stops at memory's end even though the card claims 3000 records.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordsC64,
    ::testing::Values(RecordCase{"from_the_start", 0, 3, 0, 10, 0, 0, 3, 72},
                      RecordCase{"sequence_byte_is_first_record", 1, 5, 1, 2, 0, 1, 2, 72},
                      RecordCase{"sequence_byte_2", 2, 5, 4, 2, 0, 4, 2, 88},
                      RecordCase{"start_clamped_up", 5, 3, 0, 10, 0, 5, 3, 72},
                      RecordCase{"count_zero_reads_header_only", 0, 3, 0, 0, 0, 0, 0, 0},
                      RecordCase{"negative_count", 5, 3, 1, -4, 0, 5, 0, 0},
                      RecordCase{"start_beyond_stretch", 0, 3, 5, 10, 0, 5, 0, 0},
                      RecordCase{"erased_count_ffff", 0, 0xFFFF, 0, 10, 0, 0, 0, 0},
                      RecordCase{"count_0_on_card", 0, 0, 0, 10, 0, 0, 0, 0},
                      // never past the card's last counted record (1 and 2 of 0..2)
                      RecordCase{"bounded_by_card_count", 0, 3, 1, 10, 0, 1, 2, 80},
                      RecordCase{"end_of_memory", 0, 1015, 1010, 10, 0, 1010, 5, 8152},
                      RecordCase{"end_of_memory_big_count", 0, 3000, 1013, 50, 0, 1013, 2, 8176},
                      RecordCase{"not_a_data_card", 0, 3, 0, 10, BRISAL_NOT_DATA_CARD, 0, 0, 0,
                                 0x0B}),
    [](const auto& info) { return std::string(info.param.name); });

// The header read counts a positive status as failure and passes it on. third_record_fails lets
// the header, the extension and two records through, so count reports the 2 records delivered
// before the failure.
TEST_F(FakeContactTest, RecordReadFailures) {
    at24c64(0, 10);
    std::vector<uint8_t> records(80, 0xEE);
    std::array<uint8_t, 17> header{};
    struct Case {
        const char* name;
        const char* forced;
        int32_t result;
        int count_after;
        size_t calls;
    };
    const Case cases[] = {
        {"header_read_fails", "-103", -103, 0, 1},
        {"header_read_positive_fails", "6", 6, 0, 1},
        {"extension_read_fails_at_once", "-,-106", -106, 0, 2},
        {"third_record_fails", "-,-,-,-,-109", -109, 2, 5},
    };
    for (const auto& c : cases) {
        force("srd_24c64", c.forced);
        // rdrec_c64 rewrites count and first, so each case starts them afresh.
        int32_t count = 10, first = 0;
        EXPECT_EQ(rdrec_c64(7, records.data(), &count, &first, header.data()), c.result) << c.name;
        EXPECT_EQ(count, c.count_after) << c.name;
        EXPECT_EQ(calls().size(), c.calls) << c.name;
        unsetenv("MWIC_FAKE_RESULT_srd_24c64");
    }
}
