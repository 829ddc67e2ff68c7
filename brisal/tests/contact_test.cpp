// Key records on SLE4442 cards and data cards on AT24C64 cards, through the
// real contact reader library: every case runs on the card image backend
// and on a PC/SC reader (pcscd with vpcd and the virtual memory card of
// contactreader/tests/pcsc; scripts/test-pcsc.sh starts them). Without the
// virtual card the PC/SC cases are skipped.
#include <chrono>
#include <vector>

#include "contact_fixture.h"
#include "memcard_control.h"
#include "mwic_32.h"

namespace {

using Record = std::array<uint8_t, 24>;
Record sample() {
    Record r{};
    for (size_t i = 0; i < 23; ++i)
        r[i] = static_cast<uint8_t>(0x10 + i);
    return r;
}

enum class Backend { image, pcsc };

std::string hex_of(const std::vector<uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const auto b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

constexpr int kRecords = 1015;

// A full AT24C64 data card from address 32: the header (first record 0), the
// header extension with the record count, records numbered in their first
// two bytes.
std::vector<uint8_t> data_card_memory(uint8_t fill) {
    std::vector<uint8_t> memory(8192 - 32, 0xFF);
    memory[0] = BRISAL_DATA_CARD_MARKER;
    memory[1] = 0;
    for (int i = 0; i < 15; ++i)
        memory[static_cast<size_t>(24 + i)] = static_cast<uint8_t>(0xE0 + i);
    memory[24 + 13] = kRecords & 0xFF;
    memory[24 + 14] = kRecords >> 8;
    for (int r = 0; r < kRecords; ++r) {
        const auto at = static_cast<size_t>(40 + 8 * r);
        memory[at] = static_cast<uint8_t>(r & 0xFF);
        memory[at + 1] = static_cast<uint8_t>(r >> 8);
        for (size_t k = 2; k < 8; ++k)
            memory[at + k] = fill;
    }
    return memory;
}

} // namespace

class ContactBackendTest : public ContactTest, public ::testing::WithParamInterface<Backend> {
  protected:
    void SetUp() override {
        ContactTest::SetUp();
        if (GetParam() == Backend::pcsc) {
            if (!memcard::available())
                GTEST_SKIP() << "no virtual PC/SC card (scripts/test-pcsc.sh)";
            setenv("MWIC_READER", memcard::kReaderChoice, 1);
        } else {
            unsetenv("MWIC_READER");
        }
    }
    void TearDown() override {
        if (GetParam() == Backend::pcsc && memcard::available()) memcard::command("remove");
        unsetenv("MWIC_READER");
        ContactTest::TearDown();
    }

    bool pcsc() const { return GetParam() == Backend::pcsc; }

    // Opens the reader on the card the image holds now: on PC/SC the image's
    // card is put into the virtual reader first.
    int32_t open_reader() {
        if (pcsc()) {
            EXPECT_TRUE(memcard::insert(card_.string()));
        }
        const int32_t device = auto_init(0, 9600);
        EXPECT_GT(device, 0);
        return device;
    }
};

INSTANTIATE_TEST_SUITE_P(Backends, ContactBackendTest,
                         ::testing::Values(Backend::image, Backend::pcsc), [](const auto& info) {
                             return std::string(info.param == Backend::image ? "Image" : "Pcsc");
                         });

TEST_P(ContactBackendTest, KeyRoundTrip) {
    new_sle4442("1A2B3C4D");
    const int32_t device = open_reader();
    Record written = sample();
    EXPECT_EQ(wrkey_4442(device, written.data()), 0);
    Record read{};
    EXPECT_EQ(rdkey_4442(device, read.data()), 0);
    EXPECT_EQ(read, written);
    ic_exit(device);
    // And in a later session, from the card itself.
    const int32_t again = open_reader();
    Record later{};
    EXPECT_EQ(rdkey_4442(again, later.data()), 0);
    EXPECT_EQ(later, written);
    ic_exit(again);
}

TEST_P(ContactBackendTest, KeyWriteReturnsTheSerialItRead) {
    struct Case {
        const char* name;
        const char* serial;
        const char* crc16_seed; // another site's key when set
        int32_t result;
        std::array<uint8_t, 4> uid;
    };
    const Case cases[] = {
        {"written", "1A2B3C4D", nullptr, 0, {0x1A, 0x2B, 0x3C, 0x4D}},
        {"code_refused", "1A2B3C4D", "0x1111", MWIC_E_PSC_REFUSED, {0x1A, 0x2B, 0x3C, 0x4D}},
        {"blank", "FFFFFFFF", nullptr, BRISAL_BLANK_SERIAL, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        new_sle4442(c.serial);
        if (c.crc16_seed) setenv("BRISAL_CRC16_SEED", c.crc16_seed, 1);
        const int32_t device = open_reader();
        Record r = sample();
        std::array<uint8_t, 4> uid = {0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(brisal_wrkey_4442_uid(device, r.data(), uid.data()), c.result) << c.name;
        EXPECT_EQ(uid, c.uid) << c.name;
        if (c.crc16_seed) unsetenv("BRISAL_CRC16_SEED");
        ic_exit(device);
    }
    // The key is on the card as wrkey_4442 puts it; a null uid is allowed.
    new_sle4442("1A2B3C4D");
    const int32_t device = open_reader();
    Record written = sample();
    EXPECT_EQ(brisal_wrkey_4442_uid(device, written.data(), nullptr), 0);
    Record read{};
    EXPECT_EQ(rdkey_4442(device, read.data()), 0);
    EXPECT_EQ(read, written);
    ic_exit(device);
    // A card of the other family: the serial read fails, the uid is left alone.
    new_at24c64();
    const int32_t other = open_reader();
    std::array<uint8_t, 4> uid = {0xEE, 0xEE, 0xEE, 0xEE};
    Record r = sample();
    EXPECT_EQ(brisal_wrkey_4442_uid(other, r.data(), uid.data()), MWIC_E_WRONG_CARD_TYPE);
    EXPECT_EQ(uid, (std::array<uint8_t, 4>{0xEE, 0xEE, 0xEE, 0xEE}));
    ic_exit(other);
}

TEST_P(ContactBackendTest, ChangedByteReadsAsBadChecksum) {
    new_sle4442("1A2B3C4D");
    const int32_t device = open_reader();
    Record r = sample();
    ASSERT_EQ(wrkey_4442(device, r.data()), 0);
    ic_exit(device);
    write_card(40, "EE");
    const int32_t again = open_reader();
    Record read{};
    EXPECT_EQ(rdkey_4442(again, read.data()), BRISAL_BAD_CHECKSUM);
    EXPECT_EQ(read[8], 0xEE); // the bytes read stay in the record
    ic_exit(again);
}

TEST_P(ContactBackendTest, BlankSerialIsRefusedBeforeAnyCode) {
    for (const char* blank : {"FFFFFFFF", "00000000"}) {
        new_sle4442(blank);
        const std::string before = image();
        const int32_t device = open_reader();
        Record r = sample();
        r[23] = 0x77;
        EXPECT_EQ(wrkey_4442(device, r.data()), BRISAL_BLANK_SERIAL) << blank;
        EXPECT_EQ(r[23], 0x77); // untouched
        ic_exit(device);
        EXPECT_EQ(image(), before) << "no code presented, nothing written";
    }
}

TEST_P(ContactBackendTest, WrongSeedsLockTheCardForGood) {
    new_sle4442("1A2B3C4D");
    setenv("BRISAL_CRC16_SEED", "0x1111", 1); // another site's key
    const int32_t device = open_reader();
    for (int attempt = 0; attempt < 3; ++attempt) {
        Record r = sample();
        r[23] = 0x77;
        const int32_t result = wrkey_4442(device, r.data());
        EXPECT_EQ(result, MWIC_E_PSC_REFUSED);
        EXPECT_EQ(r[23], 0x77); // nothing sealed, nothing written
    }
    ic_exit(device);
    EXPECT_NE(tool("dump " + card_.string()).find("locked"), std::string::npos);
    // Even the right key cannot unlock it now, in a new session.
    unsetenv("BRISAL_CRC16_SEED");
    const int32_t again = open_reader();
    Record r = sample();
    EXPECT_EQ(wrkey_4442(again, r.data()), MWIC_E_LOCKED);
    ic_exit(again);
}

TEST_P(ContactBackendTest, MalformedSeedSettingRefusesEveryKeyCall) {
    new_sle4442("1A2B3C4D");
    setenv("BRISAL_CRC8_SEED", "0x1FF", 1);
    const int32_t device = open_reader();
    Record r = sample();
    EXPECT_EQ(wrkey_4442(device, r.data()), BRISAL_SETTINGS_ERROR);
    EXPECT_EQ(rdkey_4442(device, r.data()), BRISAL_SETTINGS_ERROR);
    ic_exit(device);
}

TEST_P(ContactBackendTest, DataCardHeaderOnAt24c64) {
    new_at24c64();
    const int32_t device = open_reader();
    uint8_t header[2] = {0x55, 0x07};
    EXPECT_EQ(wrdata_c64(device, header), 0);
    EXPECT_EQ(header[0], 0x0A);
    uint8_t memory[4] = {};
    EXPECT_EQ(srd_24c64(device, 32, 4, memory), 0);
    EXPECT_EQ(memory[0], 0x0A);
    EXPECT_EQ(memory[1], 0x07);
    EXPECT_EQ(memory[2], 0xFF); // exactly two bytes written
    ic_exit(device);
    EXPECT_NE(image().find("0A07FFFF"), std::string::npos) << "the card itself holds the header";
}

TEST_P(ContactBackendTest, KeyCallsOnTheOtherFamilyFail) {
    new_sle4442("1A2B3C4D"); // not an AT24C64
    const int32_t device = open_reader();
    uint8_t header[2] = {0x55, 0x07};
    EXPECT_EQ(wrdata_c64(device, header), MWIC_E_WRONG_CARD_TYPE);
    EXPECT_EQ(header[0], 0x0A);
    ic_exit(device);
    new_at24c64();
    const int32_t other = open_reader();
    Record r = sample();
    EXPECT_EQ(wrkey_4442(other, r.data()), MWIC_E_WRONG_CARD_TYPE);
    EXPECT_EQ(rdkey_4442(other, r.data()), MWIC_E_WRONG_CARD_TYPE);
    ic_exit(other);
}

TEST_P(ContactBackendTest, FullDataCardRecords) {
    new_at24c64();
    write_card(32, hex_of(data_card_memory(0x5A)));
    const int32_t device = open_reader();
    if (pcsc()) memcard::reset_count();
    std::vector<uint8_t> records(8 * kRecords + 8, 0xEE);
    int32_t count = kRecords + 1; // more than the card holds
    int32_t first = 0;
    uint8_t header[17] = {};
    EXPECT_EQ(rdrec_c64(device, records.data(), &count, &first, header), 0);
    EXPECT_EQ(count, kRecords); // memory ends after the 1015th
    EXPECT_EQ(header[0], 0x0A);
    EXPECT_EQ(header[2], 0xE0);
    for (int r = 0; r < kRecords; r += 101) {
        EXPECT_EQ(records[static_cast<size_t>(8 * r)], r & 0xFF) << r;
        EXPECT_EQ(records[static_cast<size_t>(8 * r + 1)], r >> 8) << r;
        EXPECT_EQ(records[static_cast<size_t>(8 * r + 7)], 0x5A) << r;
    }
    EXPECT_EQ(records[8 * kRecords], 0xEE) << "nothing past the delivered records";
    // PC/SC: the select commands and one read of 255 bytes per chunk.
    if (pcsc()) {
        EXPECT_LE(memcard::count(), 40);
    }
    ic_exit(device);
}

TEST_P(ContactBackendTest, NoCardThenANewCard) {
    new_sle4442("1A2B3C4D");
    const int32_t device = open_reader();
    Record r{};
    EXPECT_EQ(rdkey_4442(device, r.data()), BRISAL_BAD_CHECKSUM); // blank
    if (pcsc()) {
        EXPECT_TRUE(memcard::remove());
    } else {
        std::filesystem::remove(card_);
    }
    EXPECT_EQ(rdkey_4442(device, r.data()), MWIC_E_NO_CARD);
    // Another card, with a key on it, in the same reader.
    new_sle4442("55667788");
    Record key = sample();
    ASSERT_EQ(brisal_seal(key.data()), 0);
    write_card(32, hex_of(std::vector<uint8_t>(key.begin(), key.end())));
    if (pcsc()) {
        EXPECT_TRUE(memcard::insert(card_.string()));
    }
    EXPECT_EQ(rdkey_4442(device, r.data()), 0);
    EXPECT_EQ(r, key);
    ic_exit(device);
}

// A card pulled out in the middle of a record read: the read fails with
// MWIC_E_NO_CARD within 2 s, and the next card is read afresh.
TEST(ContactPcscTest, CardPulledDuringRecordRead) {
    if (!memcard::available()) GTEST_SKIP() << "no virtual PC/SC card (scripts/test-pcsc.sh)";
    char pattern[] = "/tmp/brisal-pulled-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    const auto card = (dir / "card.json").string();
    const auto run = [](const std::string& command) {
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    };
    run(std::string(MWIC_CARD_TOOL) + " new-at24c64 --force " + card + " >/dev/null");
    run(std::string(MWIC_CARD_TOOL) + " write " + card + " 32 " + hex_of(data_card_memory(0x11)) +
        " >/dev/null");
    setenv("MWIC_READER", memcard::kReaderChoice, 1);
    ASSERT_TRUE(memcard::insert(card));
    const int32_t device = auto_init(0, 9600);
    ASSERT_GT(device, 0);
    ASSERT_EQ(memcard::command("remove-after 12"), "ok");

    std::vector<uint8_t> records(8 * kRecords);
    int32_t count = kRecords;
    int32_t first = 0;
    uint8_t header[17] = {};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rdrec_c64(device, records.data(), &count, &first, header), MWIC_E_NO_CARD);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(2))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    EXPECT_LT(count, kRecords);

    // Another card: its records, not the first card's kept copy.
    run(std::string(MWIC_CARD_TOOL) + " write " + card + " 32 " + hex_of(data_card_memory(0x22)) +
        " >/dev/null");
    ASSERT_TRUE(memcard::insert(card));
    count = kRecords;
    EXPECT_EQ(rdrec_c64(device, records.data(), &count, &first, header), 0);
    EXPECT_EQ(count, kRecords);
    EXPECT_EQ(records[7], 0x22);
    EXPECT_EQ(records[8 * (kRecords - 1) + 7], 0x22);
    ic_exit(device);
    memcard::command("remove");
    unsetenv("MWIC_READER");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
