// The field as the reader sees it: requests in, replies out; the choice of
// tag family, payload forms, and the field's own rules (a tag entering the
// field comes without login; a failed save changes nothing).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "rfsim.h"

using namespace rfsim;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

namespace {

const Bytes4 kSerial = {0x1A, 0x2B, 0x3C, 0x4D};
const Bytes4 kPassword = {0x12, 0x34, 0x56, 0x00};
const ibutton::Serial kIbSerial = {0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00};

// Field::handle answers with an empty optional when the code is not a tag command. In that case
// run records a non-fatal failure and hands back status 0xFF with no data. The test therefore
// keeps running, and its own status check reports the row as well.
Reply run(Field& field, std::uint16_t code, const std::string& payload) {
    const auto reply = field.handle({code, payload});
    if (!reply) {
        ADD_FAILURE() << "code " << code << " not taken as a tag command";
        return {0xFF, {}};
    }
    return *reply;
}

// Converts hex text two digits at a time, so "1A2B" gives {0x1A, 0x2B}. The loop needs a full pair
// (i + 1 < size), so a lone trailing digit is dropped and "" gives no bytes.
Bytes bytes(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Each row: the tag in the field, one request, the reply expected (data
// compared when `data` is given).
struct CommandCase {
    // Also serves as the gtest test name through the lambda at the end of
    // INSTANTIATE_TEST_SUITE_P, so each row's name must be unique and use only letters, digits and
    // underscores.
    const char* name;
    // Called anew for every row, so each test starts from an untouched tag. A nullopt result
    // leaves the field empty.
    std::function<std::optional<Tag>()> tag;
    std::uint16_t code;
    std::string payload;
    std::uint8_t status;
    // When given, this is the expected reply data as hex for bytes(). "" demands empty data, while
    // {} leaves the data unchecked.
    std::optional<std::string> data;
};

std::optional<Tag> em4150() {
    return Em4150(kSerial, kPassword);
}
std::optional<Tag> t5557() {
    return T5557(kSerial);
}
std::optional<Tag> ds1991() {
    return Ds1991(kIbSerial);
}
// Fills every memory byte with its own offset (cut to eight bits), so any read returns its own
// addresses. That is why the rd_ib92 row expects "7E7F".
std::optional<Tag> ds1992() {
    Ds1992 t(kIbSerial);
    for (std::size_t i = 0; i < t.memory().size(); ++i)
        t.memory()[i] = static_cast<std::uint8_t>(i);
    return t;
}
std::optional<Tag> nothing() {
    return std::nullopt;
}

// gtest prints a failing parameter through this overload, so messages name the row instead of
// dumping the struct's bytes.
void PrintTo(const CommandCase& c, std::ostream* os) {
    *os << c.name;
}

class Commands : public ::testing::TestWithParam<CommandCase> {};

// Each row gets its own Field, so no login or written data carries over between rows.
TEST_P(Commands, Reply) {
    const auto& c = GetParam();
    Field field;
    if (auto tag = c.tag()) field.insert(*tag);
    const Reply reply = run(field, c.code, c.payload);
    EXPECT_EQ(reply.status, c.status);
    if (c.data) {
        EXPECT_EQ(reply.data, bytes(*c.data));
    }
    // A refusal must never carry data, whether or not the row gives `data`.
    if (c.status != ZARVEL_OK) {
        EXPECT_TRUE(reply.data.empty());
    }
}

// The same code sent to a tag of another family answers NO_TAG rather than BAD_PAYLOAD
// (rdid_4100_of_em4150, t5557_command_to_em4150, ib91_command_to_ds1992). A payload of the wrong
// length or with an odd digit count gives BAD_PAYLOAD.
INSTANTIATE_TEST_SUITE_P(
    Table, Commands,
    ::testing::Values(
        // EM4100 and EM4150
        CommandCase{"rdid_4100",
                    [] {
                        // An Em4100 built from five bytes; its ID reply is exactly those bytes.
                        return std::optional<Tag>(Em4100({1, 2, 3, 4, 5}));
                    },
                    0x0123, "", ZARVEL_OK, "0102030405"},
        CommandCase{"rdid_4100_of_em4150", em4150, 0x0123, "", ZARVEL_STATUS_NO_TAG, {}},
        CommandCase{"rdid_4150", em4150, 0x0023, "", ZARVEL_OK, "1A2B3C4D"},
        CommandCase{"rdid_4150_with_payload", em4150, 0x0023, "00", ZARVEL_STATUS_BAD_PAYLOAD, {}},
        CommandCase{"csc_4150", em4150, 0x0020, "12345600", ZARVEL_OK, ""},
        CommandCase{"csc_4150_wrong", em4150, 0x0020, "12345601", ZARVEL_STATUS_WRONG_PASSWORD, {}},
        CommandCase{"csc_4150_short", em4150, 0x0020, "123456", ZARVEL_STATUS_BAD_PAYLOAD, {}},
        CommandCase{"rd_4150", em4150, 0x0022, "2004", ZARVEL_OK, "1A2B3C4D"},
        CommandCase{"rd_4150_past_word_33", em4150, 0x0022, "2105", ZARVEL_STATUS_OUT_OF_RANGE, {}},
        CommandCase{"rd_4150_count_missing", em4150, 0x0022, "03", ZARVEL_STATUS_BAD_PAYLOAD, {}},
        CommandCase{
            "wr_4150_without_login", em4150, 0x0021, "0300000000", ZARVEL_STATUS_WRITE_REFUSED, {}},
        CommandCase{"wr_4150_odd_digits", em4150, 0x0021, "03000", ZARVEL_STATUS_BAD_PAYLOAD, {}},
        CommandCase{"wsc_4150_wrong_current",
                    em4150,
                    0x0024,
                    "0000000011111111",
                    ZARVEL_STATUS_WRONG_PASSWORD,
                    {}},
        CommandCase{"wsc_4150", em4150, 0x0024, "1234560011111111", ZARVEL_OK, ""},
        // T5557
        CommandCase{"rdpage_t5557_serial", t5557, 0x0223, "0108", ZARVEL_OK, "E01500001A2B3C4D"},
        CommandCase{"rdpage_t5557_key_record", t5557, 0x0223, "0018", ZARVEL_OK,
                    std::string(48, '0')},
        CommandCase{"rdpage_t5557_page_2", t5557, 0x0223, "0200", ZARVEL_STATUS_OUT_OF_RANGE, {}},
        CommandCase{"rd_t5557_config", t5557, 0x0222, "000204", ZARVEL_OK, "000880E8"},
        CommandCase{"rd_t5557_page_1", t5557, 0x0222, "020304", ZARVEL_OK, "1A2B3C4D"},
        CommandCase{
            "wr_t5557_page_1", t5557, 0x0221, "020300000000", ZARVEL_STATUS_WRITE_REFUSED, {}},
        CommandCase{"lsc_t5557", t5557, 0x0220, "00000000", ZARVEL_OK, ""},
        CommandCase{"t5557_command_to_em4150", em4150, 0x0223, "0108", ZARVEL_STATUS_NO_TAG, {}},
        // iButtons
        CommandCase{"rdid_ib_ds1991", ds1991, 0x1023, "", ZARVEL_OK, "021CB801000000A2"},
        CommandCase{"rdid_ib_ds1992", ds1992, 0x1023, "", ZARVEL_OK, "081CB80100000029"},
        CommandCase{"rdid_ib_em4150", em4150, 0x1023, "", ZARVEL_STATUS_NO_TAG, {}},
        CommandCase{"lsc_ib91_blank_subkey", ds1991, 0x1020, std::string(32, '0'), ZARVEL_OK, ""},
        CommandCase{
            "lsc_ib91_short", ds1991, 0x1020, std::string(30, '0'), ZARVEL_STATUS_BAD_PAYLOAD, {}},
        CommandCase{"rd_ib91_scratchpad", ds1991, 0x1022, "C004", ZARVEL_OK, "00000000"},
        CommandCase{"wr_ib91_scratchpad", ds1991, 0x1021, "C0AB", ZARVEL_OK, ""},
        CommandCase{"wsc_ib91_answers_old_id", ds1991, 0x1024, "40" + std::string(32, '1'),
                    ZARVEL_OK, "0000000000000000"},
        CommandCase{"wsc_ib91_short",
                    ds1991,
                    0x1024,
                    "40" + std::string(30, '1'),
                    ZARVEL_STATUS_BAD_PAYLOAD,
                    {}},
        CommandCase{"rd_ib92", ds1992, 0x1122, "007E02", ZARVEL_OK, "7E7F"},
        CommandCase{"rd_ib92_past_end", ds1992, 0x1122, "007F02", ZARVEL_STATUS_OUT_OF_RANGE, {}},
        CommandCase{"wr_ib92", ds1992, 0x1121, "00201234", ZARVEL_OK, ""},
        CommandCase{"ib91_command_to_ds1992", ds1992, 0x1022, "0008", ZARVEL_STATUS_NO_TAG, {}},
        CommandCase{"ib92_command_to_ds1991", ds1991, 0x1122, "000008", ZARVEL_STATUS_NO_TAG, {}},
        // Empty field: the payload is checked first.
        CommandCase{"empty_field", nothing, 0x0023, "", ZARVEL_STATUS_NO_TAG, {}},
        CommandCase{
            "empty_field_bad_payload", nothing, 0x0020, "1", ZARVEL_STATUS_BAD_PAYLOAD, {}}),
    [](const auto& info) { return info.param.name; });

} // namespace

// Even with a tag present, handle returns no reply at all for these codes. The `<< code` adds the
// failing code to the message.
TEST(Field, ControlAndUnknownCodesAreNoTagCommands) {
    Field field;
    field.insert(Em4150());
    for (std::uint16_t code : {0x0025, 0x0026, 0x0029, 0x0125, 0x1123, 0x0000})
        EXPECT_FALSE(field.handle({code, ""})) << code;
}

// An overlong read is cut, not refused: the status stays OK and the data stops at kMaxReplyData.
TEST(Field, ReplyCarriesAtMost127Bytes) {
    Field field;
    field.insert(Em4150());
    const Reply reply = run(field, 0x0022, "0088"); // 136 bytes from word 0
    EXPECT_EQ(reply.status, ZARVEL_OK);
    EXPECT_EQ(reply.data.size(), kMaxReplyData);
}

// The first write is refused and the same write succeeds after the login, so the write alone needs
// a login. The 24-byte record fills six words from word 3, so word 8 must hold its last four
// bytes, 15 16 17 18.
TEST(Field, Em4150KeyRecordRoundTrip) {
    Field field;
    field.insert(Em4150(kSerial, kPassword));
    const std::string record = "0102030405060708090A0B0C0D0E0F101112131415161718";
    EXPECT_EQ(run(field, 0x0021, "03" + record).status, ZARVEL_STATUS_WRITE_REFUSED);
    EXPECT_EQ(run(field, 0x0020, "12345600").status, ZARVEL_OK);
    EXPECT_EQ(run(field, 0x0021, "03" + record).status, ZARVEL_OK);
    EXPECT_EQ(run(field, 0x0022, "0318").data, bytes(record));
    EXPECT_EQ(field.get<Em4150>()->word(8), (Bytes4{0x15, 0x16, 0x17, 0x18}));
}

// With this constructor the first write is refused until the password is given, as the steps below
// show. Block 6 ends up holding the record's last four bytes, because six blocks are written from
// block 1.
TEST(Field, T5557FieldsMapToBlocks) {
    Field field;
    field.insert(T5557(kSerial, kPassword, true));
    const std::string record = "0102030405060708090A0B0C0D0E0F101112131415161718";
    // Field 1 = first block, field 2 = page opcode: (1, 2) is page 0 from
    // block 1, the 24 bytes of the page read.
    EXPECT_EQ(run(field, 0x0221, "0102" + record).status, ZARVEL_STATUS_WRITE_REFUSED);
    EXPECT_EQ(run(field, 0x0220, "12345600").status, ZARVEL_OK);
    EXPECT_EQ(run(field, 0x0221, "0102" + record).status, ZARVEL_OK);
    EXPECT_EQ(run(field, 0x0223, "0018").data, bytes(record));
    EXPECT_EQ(run(field, 0x0222, "060204").data, bytes("15161718"));

    // wsc_t5557: field 1 = 7 writes the password block.
    EXPECT_EQ(run(field, 0x0221, "0700CAFEF00D").status, ZARVEL_OK);
    // The password change also ends the current login. The next write is refused until the login
    // with the new password.
    EXPECT_EQ(field.get<T5557>()->password(), (Bytes4{0xCA, 0xFE, 0xF0, 0x0D}));
    EXPECT_EQ(run(field, 0x0221, "010200000000").status, ZARVEL_STATUS_WRITE_REFUSED)
        << "the old password is no longer the right one";
    EXPECT_EQ(run(field, 0x0220, "CAFEF00D").status, ZARVEL_OK);
    // Field 2 bit 2 locks what it writes.
    EXPECT_EQ(run(field, 0x0221, "0106AAAAAAAA").status, ZARVEL_OK);
    // Only the extra bit in field 2 (06 instead of 02) differs from the earlier writes. After it,
    // block 1 refuses writes even under a valid login.
    EXPECT_TRUE(field.get<T5557>()->locked(1));
    EXPECT_EQ(run(field, 0x0221, "0102BBBBBBBB").status, ZARVEL_STATUS_WRITE_REFUSED);
}

// Only subkey 1 gets non-zero ID, password and data. The login payload is eight 0x11 bytes
// followed by eight 0x22 bytes, matching those fills, so a successful login proves the subkey was
// picked by its ID.
TEST(Field, Ds1991LoginSelectsTheSubkeyById) {
    Field field;
    Ds1991 tag(kIbSerial);
    tag.subkey(1).id.fill(0x11);
    tag.subkey(1).password.fill(0x22);
    tag.subkey(1).data.fill(0x33);
    field.insert(tag);
    const std::string login = std::string(16, '1') + std::string(16, '2');
    EXPECT_EQ(run(field, 0x1021, "50" + std::string(8, 'E')).status, ZARVEL_STATUS_WRITE_REFUSED);
    EXPECT_EQ(run(field, 0x1020, login).status, ZARVEL_OK);
    EXPECT_EQ(run(field, 0x1022, "5004").data, bytes("33333333")); // subkey 1, offset 16
    // Eight 'E' digits are four 0xEE bytes, so data[3] is the last byte written.
    EXPECT_EQ(run(field, 0x1021, "50" + std::string(8, 'E')).status, ZARVEL_OK);
    EXPECT_EQ(field.get<Ds1991>()->subkey(1).data[3], 0xEE);
    EXPECT_EQ(run(field, 0x1021, "10" + std::string(8, 'E')).status, ZARVEL_STATUS_WRITE_REFUSED)
        << "subkey 0 has another ID and password";
}

// Both paths end in a refused write: power_cycle drops the login, and so does insert.
TEST(Field, ATagEnteringTheFieldOrLosingPowerHasNoLogin) {
    Field field;
    field.insert(Em4150(kSerial, kPassword));
    ASSERT_EQ(run(field, 0x0020, "12345600").status, ZARVEL_OK);
    field.power_cycle();
    EXPECT_EQ(run(field, 0x0021, "0300000000").status, ZARVEL_STATUS_WRITE_REFUSED);

    ASSERT_EQ(run(field, 0x0020, "12345600").status, ZARVEL_OK);
    const Tag same = *field.tag();
    ASSERT_TRUE(std::get<Em4150>(same).logged_in());
    // Reinserting a copy that itself reports logged_in still arrives without login, so insert
    // clears the state rather than keeping the copy's.
    field.insert(same);
    EXPECT_EQ(run(field, 0x0021, "0300000000").status, ZARVEL_STATUS_WRITE_REFUSED);
}

// modify returns false when the field is empty or holds another family, and true once applied. Its
// change is seen by later requests, so the zeroed serial shows up in the next rdpage reply.
TEST(Field, TestApi) {
    Field field;
    EXPECT_TRUE(field.empty());
    EXPECT_EQ(field.describe(), "empty");
    EXPECT_FALSE(field.modify<Em4150>([](Em4150&) {}));
    field.insert(T5557(kSerial));
    EXPECT_EQ(field.describe(), "t5557 serial 1A2B3C4D");
    EXPECT_FALSE(field.get<Em4150>());
    EXPECT_FALSE(field.modify<Em4150>([](Em4150&) {}));
    EXPECT_TRUE(field.modify<T5557>([](T5557& t) { t.serial() = {0, 0, 0, 0}; }));
    EXPECT_EQ(run(field, 0x0223, "0108").data, bytes("E015000000000000"));
    field.remove();
    EXPECT_TRUE(field.empty());
    EXPECT_EQ(run(field, 0x0223, "0108").status, ZARVEL_STATUS_NO_TAG);
}

// Each test gets a fresh temporary folder holding tag.json with an EM4150, loads the field from
// it, and collects every line the field logs in log_.
class FileField : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "rfsim-field-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so pattern holds the created path afterwards. A
        // failure stops the test before anything uses dir_.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        file_ = dir_ / "tag.json";
        save_tag_file(file_, Em4150(kSerial, kPassword));
        field_.set_log([this](const std::string& line) { log_ += line + "\n"; });
        field_.load(file_);
    }
    // remove_all of a missing folder is not an error, which AFailedSaveChangesNothing relies on
    // after deleting dir_ itself.
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_, file_;
    Field field_;
    std::string log_;
};

// The file is deleted first so its return shows which step saved. Neither the login nor the read
// recreates it; the write does. modify also saves at once, as the reload right after it shows.
TEST_F(FileField, OnlyChangesAreSaved) {
    fs::remove(file_);
    EXPECT_EQ(run(field_, 0x0020, "12345600").status, ZARVEL_OK);
    EXPECT_EQ(run(field_, 0x0022, "0318").status, ZARVEL_OK);
    EXPECT_FALSE(fs::exists(file_)) << "a login or a read writes nothing";
    EXPECT_EQ(run(field_, 0x0021, "0501020304").status, ZARVEL_OK);
    ASSERT_TRUE(fs::exists(file_));
    EXPECT_EQ(std::get<Em4150>(load_tag_file(file_)).word(5), (Bytes4{1, 2, 3, 4}));

    EXPECT_TRUE(field_.modify<Em4150>([](Em4150& t) { t.word(6)[0] = 0x66; }));
    EXPECT_EQ(std::get<Em4150>(load_tag_file(file_)).word(6)[0], 0x66);
}

// Removing the folder makes every save fail. The login still succeeds and reads still work, since
// neither saves, but the write and the modify both leave the tag as it was.
TEST_F(FileField, AFailedSaveChangesNothing) {
    fs::remove_all(dir_);
    EXPECT_EQ(run(field_, 0x0020, "12345600").status, ZARVEL_OK);
    EXPECT_EQ(run(field_, 0x0021, "0501020304").status, ZARVEL_STATUS_STORE_FAILED);
    EXPECT_EQ(field_.get<Em4150>()->word(5), (Bytes4{0, 0, 0, 0}));
    // The log line names the command and the file it could not save to.
    EXPECT_NE(log_.find("wr_4150 not applied: " + file_.string()), std::string::npos) << log_;
    EXPECT_THROW(field_.modify<Em4150>([](Em4150& t) { t.word(6)[0] = 0x66; }), TagFileError);
    EXPECT_EQ(field_.get<Em4150>()->word(6)[0], 0);
    EXPECT_EQ(run(field_, 0x0022, "0504").status, ZARVEL_OK) << "reads still work";
}
