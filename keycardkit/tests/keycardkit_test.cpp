// The C API as a C program uses it: keys and records without a reader, then
// the card operations on the RF reader simulator (a real pseudo-terminal) and
// on an SLE4442 card image in the contact reader library.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "golden_table.h"
#include "keycardkit.h"
#include "rfsim.h"
#include "rfsim_field.h"

namespace {

using namespace std::chrono_literals;

// Serial of every simulated EM4150 here; the tests expect it reported back as the UID text
// 1A2B3C4D.
constexpr rfsim::Bytes4 kSerial = {0x1A, 0x2B, 0x3C, 0x4D};

// Renders n bytes as uppercase hex, high nibble first, so {0x1A, 0x05} becomes "1A05". Comparing
// these strings makes gtest print readable byte dumps on a mismatch.
std::string hex(const std::uint8_t* bytes, std::size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

// Builds the C key for a golden row field by field; snprintf cuts an over-long hotel to fit and
// always ends it with a NUL.
kk_key key_of(const golden::Row& row) {
    kk_key key{};
    key.card_type = row.card_type;
    std::snprintf(key.hotel, sizeof key.hotel, "%s", row.hotel.c_str());
    key.area = row.area;
    key.floor = row.floor;
    key.room = row.room;
    key.card_serial = row.card_serial;
    key.floor_count = row.floor_count;
    key.valid_from = {row.valid_from.year, row.valid_from.month, row.valid_from.day,
                      row.valid_from.hour, row.valid_from.minute};
    key.valid_to = {row.valid_to.year, row.valid_to.month, row.valid_to.day, row.valid_to.hour,
                    row.valid_to.minute};
    key.time_from = {row.time_from.hour, row.time_from.minute};
    key.time_to = {row.time_to.hour, row.time_to.minute};
    return key;
}

// Compares every byte of the two structs, padding and the hotel bytes after its NUL included, so
// keys match only when they agree byte for byte.
bool same_key(const kk_key& a, const kk_key& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Loads the golden table from the GOLDEN_KEYS path on first use and shares it between all tests; a
// bad file throws from the first test that asks for it.
golden::Table& table() {
    static golden::Table t = golden::load(GOLDEN_KEYS);
    return t;
}

// A two-night stay in room 12 on floor 5, built on kk_key_init's defaults; several tests change
// one field of it at a time.
kk_key guest() {
    kk_key key;
    kk_key_init(&key);
    key.floor = 5;
    key.room = 12;
    key.valid_from = {2026, 12, 12, 14, 0};
    key.valid_to = {2026, 12, 14, 12, 0};
    return key;
}

// Deleter that lets ReaderPtr close the reader through kk_reader_close when it goes out of scope.
struct ReaderCloser {
    void operator()(kk_reader* r) const { kk_reader_close(r); }
};
using ReaderPtr = std::unique_ptr<kk_reader, ReaderCloser>;

// ---- Keys and records -----------------------------------------------------------

TEST(KeycardKitRecords, GoldenTablePacksSealsAndUnpacks) {
    // The seed has to be in the environment before packing and sealing, because the checksum byte
    // compared below depends on it.
    setenv("BRISAL_CRC8_SEED", table().crc8_seed.c_str(), 1);
    for (const auto& row : table().rows) {
        SCOPED_TRACE(row.name);
        const kk_key key = key_of(row);
        std::uint8_t record[KK_RECORD_SIZE];
        kk_result result{};
        ASSERT_EQ(kk_key_pack(&key, record, &result), KK_OK) << result.meaning;
        // Pack is compared on the first 23 bytes only and must leave byte 23 zero; kk_record_seal
        // then writes that byte, so all 24 bytes must match the table.
        EXPECT_EQ(hex(record, 23), hex(row.record.data(), 23));
        EXPECT_EQ(record[23], 0);
        ASSERT_EQ(kk_record_seal(record, &result), KK_OK) << result.meaning;
        EXPECT_EQ(hex(record, 24), hex(row.record.data(), 24));

        kk_key back{};
        // Unpacking starts from the table's bytes rather than the freshly packed ones, so unpack
        // is checked independently of pack.
        ASSERT_EQ(kk_key_unpack(row.record.data(), &back, &result), KK_OK) << result.meaning;
        EXPECT_TRUE(same_key(back, key));
    }
}

TEST(KeycardKitRecords, InitialKeyIsTheFormsFirstRow) {
    kk_key key;
    ASSERT_EQ(kk_key_init(&key), KK_OK);
    EXPECT_TRUE(same_key(key, key_of(table().rows.at(0))));
    // Guards that row 0 really is the form's initial row, since the check above depends on the
    // table's order.
    EXPECT_EQ(table().rows.at(0).name, "form_initial");
}

TEST(KeycardKitRecords, CheckNamesTheFieldAtFault) {
    struct Case {
        const char* what;
        void (*spoil)(kk_key&);
        kk_field field;
        const char* meaning;
    };
    // Each case spoils one field of guest(). The expected meaning is a prefix, matched by rfind at
    // position 0 below.
    const Case cases[] = {
        {"room above 255", [](kk_key& k) { k.room = 256; }, KK_FIELD_ROOM,
         "room: 256 is outside 0 to 255"},
        {"negative card type", [](kk_key& k) { k.card_type = -1; }, KK_FIELD_CARD_TYPE,
         "card_type: "},
        {"five-digit hotel", [](kk_key& k) { std::strcpy(k.hotel, "33303"); }, KK_FIELD_HOTEL,
         "hotel: "},
        {"hotel not hex", [](kk_key& k) { std::strcpy(k.hotel, "33303G"); }, KK_FIELD_HOTEL,
         "hotel: "},
        {"hotel without its NUL", [](kk_key& k) { std::memset(k.hotel, '3', sizeof k.hotel); },
         KK_FIELD_HOTEL, "hotel: "},
        {"30 February",
         [](kk_key& k) {
             // 2026 is not a leap year, so February ends on day 28.
             k.valid_to = {2026, 2, 30, 12, 0};
         },
         KK_FIELD_VALID_TO, "valid_to: day 30 is outside 1 to 28"},
        {"29 February 2100",
         [](kk_key& k) {
             // 2100 is divisible by 100 and not by 400, so it has no 29 February; the message is
             // checked only as far as the word year.
             k.valid_from = {2100, 2, 29, 0, 0};
         },
         KK_FIELD_VALID_FROM, "valid_from: year"},
        {"hour 24",
         [](kk_key& k) {
             k.time_to = {24, 0};
         },
         KK_FIELD_TIME_TO, "time_to: hour 24 is outside 0 to 23"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kk_key key = guest();
        c.spoil(key);
        kk_result result{};
        EXPECT_EQ(kk_key_check(&key, &result), KK_BAD_KEY);
        EXPECT_EQ(result.outcome, KK_BAD_KEY);
        EXPECT_EQ(result.field, c.field);
        EXPECT_EQ(std::string(result.meaning).rfind(c.meaning, 0), 0u) << result.meaning;

        std::uint8_t record[KK_RECORD_SIZE];
        // Filling the buffer with 0xEE shows whether kk_key_pack touched it after refusing the
        // key.
        std::memset(record, 0xEE, sizeof record);
        EXPECT_EQ(kk_key_pack(&key, record, &result), KK_BAD_KEY);
        EXPECT_EQ(record[0], 0xEE) << "a refused key leaves the record alone";
    }
}

TEST(KeycardKitRecords, UnpackNamesTheDateThatIsNoDate) {
    std::uint8_t record[KK_RECORD_SIZE] = {};
    std::memcpy(record, table().rows.at(0).record.data(), sizeof record);
    record[10] = 0x13; // valid_from month 13
    kk_key key;
    kk_key_init(&key);
    const kk_key before = key;
    kk_result result{};
    EXPECT_EQ(kk_key_unpack(record, &key, &result), KK_BAD_KEY);
    EXPECT_EQ(result.field, KK_FIELD_VALID_FROM);
    EXPECT_STREQ(kk_field_name(result.field), "valid_from");
    // A failed unpack must leave the output key exactly as it was before the call.
    EXPECT_TRUE(same_key(key, before));
}

TEST(KeycardKitRecords, NullsAndUnknownValuesAreRefusedNotFollowed) {
    kk_result result{};
    kk_key key = guest();
    // Each call passes null where a pointer is required and must return KK_BAD_ARGUMENT. Unpack
    // and seal also get no result pointer.
    EXPECT_EQ(kk_key_init(nullptr), KK_BAD_ARGUMENT);
    EXPECT_EQ(kk_key_check(nullptr, &result), KK_BAD_ARGUMENT);
    EXPECT_EQ(kk_key_pack(&key, nullptr, &result), KK_BAD_ARGUMENT);
    EXPECT_EQ(kk_key_unpack(nullptr, &key, nullptr), KK_BAD_ARGUMENT);
    EXPECT_EQ(kk_record_seal(nullptr, nullptr), KK_BAD_ARGUMENT);
    EXPECT_EQ(kk_write_key(nullptr, KK_CARD_EM4150, &key, 1, 0, nullptr, nullptr, &result),
              KK_BAD_ARGUMENT);
    EXPECT_EQ(kk_read_key(nullptr, KK_CARD_EM4150, 0, nullptr, nullptr, &result), KK_BAD_ARGUMENT);
    EXPECT_EQ(kk_rf_open(nullptr, nullptr, &result), KK_BAD_ARGUMENT);
    // Out-of-range field and card values give an empty name, while an unknown outcome gets a text
    // of its own.
    EXPECT_STREQ(kk_field_name(11), "");
    EXPECT_STREQ(kk_card_name(4), "");
    EXPECT_STREQ(kk_outcome_name(12), "unknown outcome");
    // The close and cancel functions must accept null quietly; reaching the end of the test is the
    // check.
    kk_reader_close(nullptr);
    kk_cancel_request(nullptr);
    kk_cancel_free(nullptr);
}

TEST(KeycardKitStatus, TextForCodesOfEitherReader) {
    struct Case {
        std::int32_t code;
        kk_reader_kind reader;
        const char* text;
    };
    const Case cases[] = {
        {0, KK_READER_RF, "success"},
        {2, KK_READER_RF, "reader status 0x02: password refused"},
        {34, KK_READER_RF, "no valid reply from the reader"},
        {255, KK_READER_CONTACT,
         "key record checksum wrong (damaged record or another site's key)"},
        {-103, KK_READER_CONTACT, "contact reader: no card"},
        {-107, KK_READER_CONTACT, "card refused the security code"},
    };
    for (const auto& c : cases) {
        char text[KK_MEANING_SIZE];
        // The return is the full text length without the NUL, for example 36 for code 2 on the RF
        // reader.
        EXPECT_EQ(kk_status_text(c.code, c.reader, text, sizeof text),
                  static_cast<std::int32_t>(std::strlen(c.text)));
        EXPECT_STREQ(text, c.text);
    }
    // A small buffer gets the start of the text; the result is the whole length.
    char small[8];
    // With 8 bytes the buffer gets the first 7 characters and a NUL, while the return is still the
    // full 36.
    EXPECT_EQ(kk_status_text(2, KK_READER_RF, small, sizeof small), 36);
    EXPECT_STREQ(small, "reader ");
    // A null buffer or a zero size writes nothing and returns -1.
    EXPECT_EQ(kk_status_text(2, KK_READER_RF, nullptr, 8), -1);
    EXPECT_EQ(kk_status_text(2, KK_READER_RF, small, 0), -1);
}

// ---- The RF reader -----------------------------------------------------------------

class KeycardKitRf : public ::testing::Test {
  protected:
    void SetUp() override { start(std::make_shared<rfsim::Reader>()); }
    // Closes the C reader while the simulator is still running.
    void TearDown() override { reader_.reset(); }

    // Re-creates the simulator behind a fresh pseudo-terminal and opens it as COM1, which
    // kk_rf_open finds through ZARVEL_COM1. The old reader is closed before the old server is
    // replaced, so it never outlives the terminal it talks to.
    void start(std::shared_ptr<rfsim::Reader> reader) {
        setenv("BRISAL_CRC8_SEED", table().crc8_seed.c_str(), 1);
        setenv("BRISAL_CRC16_SEED", "0xC0DE", 1);
        reader_.reset();
        server_ = std::make_unique<rfsim::PtyServer>(std::move(reader));
        setenv("ZARVEL_COM1", server_->slave_path().c_str(), 1);
        kk_reader* opened = nullptr;
        kk_result result{};
        ASSERT_EQ(kk_rf_open("COM1", &opened, &result), KK_OK) << result.meaning;
        reader_.reset(opened);
        EXPECT_EQ(kk_reader_kind_of(opened), KK_READER_RF);
    }
    // A factory-fresh EM4150 in the field, given this installation's password.
    void issued_em4150() {
        // The card goes into the field before issuing because kk_issue_card is given a wait of 0.
        server_->field().insert(rfsim::Em4150(kSerial));
        char uid[KK_UID_SIZE];
        kk_result result{};
        ASSERT_EQ(kk_issue_card(reader_.get(), KK_CARD_EM4150, 0, nullptr, uid, &result), KK_OK)
            << result.meaning;
        EXPECT_STREQ(uid, "1A2B3C4D");
    }

    std::unique_ptr<rfsim::PtyServer> server_;
    ReaderPtr reader_;
};

TEST_F(KeycardKitRf, GoldenRowsWrittenVerifiedAndReadBack) {
    issued_em4150();
    // Every row goes to the same card, each write overwriting the last, and each is read back
    // straight after it is written.
    for (const auto& row : table().rows) {
        SCOPED_TRACE(row.name);
        const kk_key key = key_of(row);
        kk_write_result written{};
        kk_result result{};
        ASSERT_EQ(
            kk_write_key(reader_.get(), KK_CARD_EM4150, &key, 1, 0, nullptr, &written, &result),
            KK_OK)
            << result.meaning;
        // The write asked for verification (argument 1), so success must come with verified set.
        EXPECT_EQ(written.verified, 1);
        EXPECT_STREQ(written.card_uid, "1A2B3C4D");
        EXPECT_EQ(hex(written.record, 24), hex(row.record.data(), 24));

        kk_read_result read{};
        ASSERT_EQ(kk_read_key(reader_.get(), KK_CARD_EM4150, 0, nullptr, &read, &result), KK_OK)
            << result.meaning;
        EXPECT_EQ(hex(read.record, 24), hex(row.record.data(), 24));
        ASSERT_EQ(read.has_key, 1);
        EXPECT_TRUE(same_key(read.key, key));
    }
}

TEST_F(KeycardKitRf, BadKeyIsRefusedBeforeTheReaderHearsOfIt) {
    issued_em4150();
    // Requests are cleared after issuing, so the empty check below sees only what the refused
    // write sent.
    server_->clear_requests();
    kk_key key = guest();
    key.floor = 300;
    kk_result result{};
    EXPECT_EQ(kk_write_key(reader_.get(), KK_CARD_EM4150, &key, 1, 0, nullptr, nullptr, &result),
              KK_BAD_KEY);
    EXPECT_EQ(result.field, KK_FIELD_FLOOR);
    EXPECT_TRUE(server_->requests().empty());
    // 9 is outside the card kinds, so the write is refused as a bad argument.
    EXPECT_EQ(kk_write_key(reader_.get(), 9, &key, 1, 0, nullptr, nullptr, &result),
              KK_BAD_ARGUMENT);
}

TEST_F(KeycardKitRf, OutcomesOfTheCardAndTheReader) {
    kk_result result{};
    kk_key key = guest();
    // No card.
    EXPECT_EQ(kk_read_key(reader_.get(), KK_CARD_EM4150, 0, nullptr, nullptr, &result), KK_NO_CARD);
    // With nothing in the field, the read ends with KK_NO_CARD and reader code 1.
    EXPECT_EQ(result.code, 1);
    // A card of another site: its password is refused.
    server_->field().insert(rfsim::Em4150(kSerial, {1, 2, 3, 4}));
    EXPECT_EQ(kk_write_key(reader_.get(), KK_CARD_EM4150, &key, 1, 0, nullptr, nullptr, &result),
              KK_FAILED);
    EXPECT_EQ(result.code, 2);
    EXPECT_STREQ(result.meaning, "reader status 0x02: password refused");
    // A contact card on the RF reader.
    EXPECT_EQ(kk_read_key(reader_.get(), KK_CARD_SLE4442, 0, nullptr, nullptr, &result),
              KK_BAD_INPUT);
}

TEST_F(KeycardKitRf, KeyCardIsNoDataCard) {
    issued_em4150();
    std::uint8_t header[KK_DATA_HEADER_SIZE];
    std::uint8_t records[2 * KK_DATA_RECORD_SIZE];
    // Both outputs start at -1 so the test can see that the failed read sets delivered to 0.
    std::int32_t delivered = -1, first = -1;
    kk_result result{};
    // records is sized for the count of 2 that is asked for; the key card is refused with reader
    // code 50.
    EXPECT_EQ(kk_read_records(reader_.get(), KK_CARD_EM4150, 0, 2, 0, nullptr, header, records,
                              &delivered, &first, nullptr, &result),
              KK_FAILED);
    EXPECT_EQ(result.code, 50);
    EXPECT_EQ(delivered, 0);
    EXPECT_EQ(kk_read_records(reader_.get(), KK_CARD_EM4150, 0, 2, 0, nullptr, header, nullptr,
                              &delivered, &first, nullptr, &result),
              KK_BAD_ARGUMENT);
    // A count above KK_MAX_RECORD_COUNT is refused as a bad argument, as is the null records
    // buffer above.
    EXPECT_EQ(kk_read_records(reader_.get(), KK_CARD_EM4150, 0, KK_MAX_RECORD_COUNT + 1, 0, nullptr,
                              header, records, &delivered, &first, nullptr, &result),
              KK_BAD_ARGUMENT);
}

TEST_F(KeycardKitRf, RecordOfAnotherSeedIsABadChecksum) {
    issued_em4150();
    const kk_key key = guest();
    kk_result result{};
    ASSERT_EQ(kk_write_key(reader_.get(), KK_CARD_EM4150, &key, 1, 0, nullptr, nullptr, &result),
              KK_OK);
    // Changing the seed after the write makes the stored checksum byte disagree with the one
    // computed on reading.
    setenv("BRISAL_CRC8_SEED", "0x11", 1);
    kk_read_result read{};
    EXPECT_EQ(kk_read_key(reader_.get(), KK_CARD_EM4150, 0, nullptr, &read, &result),
              KK_BAD_CHECKSUM);
    EXPECT_EQ(result.code, 255);
    EXPECT_EQ(read.record[6], 12) << "the bytes read are still given";
}

// A reader that acknowledges word writes and stores nothing.
TEST_F(KeycardKitRf, WriteTheCardDidNotKeepIsNotVerified) {
    auto lying = std::make_shared<rfsim::Reader>();
    // Requests with code 0x0021 get an empty reply, and every other request gets nullopt from this
    // handler.
    lying->set_tag_handler([](const rfsim::Request& request) -> std::optional<rfsim::Reply> {
        if (request.code == 0x0021) return rfsim::Reply{};
        return std::nullopt;
    });
    // start replaces the simulator that SetUp made and reopens COM1 on the new one.
    start(lying);
    issued_em4150();
    const kk_key key = guest();
    kk_write_result written{};
    kk_result result{};
    EXPECT_EQ(kk_write_key(reader_.get(), KK_CARD_EM4150, &key, 1, 0, nullptr, &written, &result),
              KK_NOT_VERIFIED);
    EXPECT_EQ(written.verified, 0);
    EXPECT_EQ(std::string(result.meaning).rfind("written but not verified", 0), 0u);
    // With verification off (argument 0) the same write succeeds, since nothing is read back to
    // compare.
    EXPECT_EQ(kk_write_key(reader_.get(), KK_CARD_EM4150, &key, 0, 0, nullptr, &written, &result),
              KK_OK);
}

TEST_F(KeycardKitRf, SilentReaderIsUnreachable) {
    rfsim::Faults silent;
    silent.silent = true;
    // A silent simulator sends no replies, so the read ends as unreachable with code 34.
    server_->set_faults(silent);
    kk_result result{};
    EXPECT_EQ(kk_read_key(reader_.get(), KK_CARD_EM4150, 0, nullptr, nullptr, &result),
              KK_UNREACHABLE);
    EXPECT_EQ(result.code, 34);
}

TEST_F(KeycardKitRf, CancelEndsTheWaitFromAnotherThread) {
    kk_cancel* cancel = kk_cancel_new();
    ASSERT_NE(cancel, nullptr);
    // The clerk thread cancels after 200 ms while the main thread waits up to 30 s for a card that
    // never comes. The cancel is freed only after join, once the thread is finished with it.
    std::thread clerk([cancel] {
        std::this_thread::sleep_for(200ms);
        kk_cancel_request(cancel);
    });
    kk_result result{};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kk_read_key(reader_.get(), KK_CARD_EM4150, 30000, cancel, nullptr, &result),
              KK_CANCELLED);
    // Five seconds is far below the 30 s wait, so passing shows the cancel ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    clerk.join();
    kk_cancel_free(cancel);
}

TEST_F(KeycardKitRf, WaitsForACardPresentedLater) {
    // The card arrives about 300 ms in, well inside the 10 s wait given to kk_issue_card.
    std::thread present([this] {
        std::this_thread::sleep_for(300ms);
        server_->field().insert(rfsim::Em4150(kSerial));
    });
    // uid starts empty so a failed issue shows no stale text.
    char uid[KK_UID_SIZE] = "";
    kk_result result{};
    EXPECT_EQ(kk_issue_card(reader_.get(), KK_CARD_EM4150, 10000, nullptr, uid, &result), KK_OK)
        << result.meaning;
    present.join();
    EXPECT_STREQ(uid, "1A2B3C4D");
}

TEST(KeycardKitOpen, PortsThatCannotBeOpened) {
    kk_reader* reader = nullptr;
    kk_result result{};
    // COM0 is refused as a bad argument. COM9 resolves through ZARVEL_COM9 to a path that cannot
    // be opened, giving KK_READER_ERROR with the port name in the message and no reader.
    EXPECT_EQ(kk_rf_open("COM0", &reader, &result), KK_BAD_ARGUMENT);
    setenv("ZARVEL_COM9", "/nonexistent/port", 1);
    EXPECT_EQ(kk_rf_open("COM9", &reader, &result), KK_READER_ERROR);
    EXPECT_NE(std::strstr(result.meaning, "COM9"), nullptr) << result.meaning;
    EXPECT_EQ(reader, nullptr);
}

// ---- The contact reader on a card image ---------------------------------------------

TEST(KeycardKitContact, Sle4442ImageIssuedWrittenAndRead) {
    // The card image is a JSON file in gtest's temporary directory. MWIC_CARD_TOOL creates it with
    // serial 11223344, and the contact library finds it through MWIC_CARD.
    const std::string image = ::testing::TempDir() + "keycardkit-sle4442.json";
    const std::string make = std::string(MWIC_CARD_TOOL) +
                             " new-sle4442 --force --serial 11223344 " + image + " >/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    setenv("MWIC_CARD", image.c_str(), 1);
    setenv("BRISAL_CRC8_SEED", table().crc8_seed.c_str(), 1);

    kk_reader* opened = nullptr;
    kk_result result{};
    ASSERT_EQ(kk_contact_open(0, 9600, &opened, &result), KK_OK) << result.meaning;
    ReaderPtr reader(opened);
    EXPECT_EQ(kk_reader_kind_of(opened), KK_READER_CONTACT);
    char uid[KK_UID_SIZE];
    ASSERT_EQ(kk_issue_card(opened, KK_CARD_SLE4442, 0, nullptr, uid, &result), KK_OK)
        << result.meaning;
    EXPECT_STREQ(uid, "11223344");

    // The last golden row is written and must come back with the same 24 bytes and the same key.
    const auto& row = table().rows.back();
    const kk_key key = key_of(row);
    kk_write_result written{};
    ASSERT_EQ(kk_write_key(opened, KK_CARD_SLE4442, &key, 1, 0, nullptr, &written, &result), KK_OK)
        << result.meaning;
    EXPECT_EQ(written.verified, 1);
    EXPECT_EQ(hex(written.record, 24), hex(row.record.data(), 24));
    kk_read_result read{};
    ASSERT_EQ(kk_read_key(opened, KK_CARD_SLE4442, 0, nullptr, &read, &result), KK_OK);
    EXPECT_TRUE(same_key(read.key, key));
    // An RF card kind on the contact reader.
    EXPECT_EQ(kk_read_key(opened, KK_CARD_T5557, 0, nullptr, nullptr, &result), KK_BAD_INPUT);
    // The image is removed only when every ASSERT above has passed, since a failed ASSERT returns
    // from the test early.
    std::remove(image.c_str());
}

} // namespace
