// Tag files: minimal forms with factory defaults, the full form read back
// unchanged, clear reasons for broken files, and the atomic replace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "rfsim_field.h"

using namespace rfsim;
namespace fs = std::filesystem;

namespace {

// One parameter of the minimal-form suite: name becomes the test's suffix, json is the whole file
// text, and check inspects the Tag that parse_tag returns.
struct MinimalCase {
    const char* name;
    const char* json;
    std::function<void(const Tag&)> check;
};

// Prints only the case name, so a failing parameter is reported by name and not as a dump of its
// fields and lambda.
void PrintTo(const MinimalCase& c, std::ostream* os) {
    *os << c.name;
}

class MinimalForm : public ::testing::TestWithParam<MinimalCase> {};

// Each case parses its JSON and hands the result to its own check, so the kinds share this single
// test body.
TEST_P(MinimalForm, TakesFactoryDefaults) {
    GetParam().check(parse_tag(GetParam().json));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, MinimalForm,
    ::testing::Values(
        MinimalCase{"em4100", R"({"type":"em4100","serial":"0102030405"})",
                    [](const Tag& t) {
                        // The ten hex digits are read in pairs, so "0102030405" becomes the five
                        // bytes 1, 2, 3, 4, 5 in the order they are written.
                        EXPECT_EQ(std::get<Em4100>(t).id(), (Em4100::Id{1, 2, 3, 4, 5}));
                    }},
        MinimalCase{"em4150", R"({"type":"em4150","serial":"1a2b3c4d"})",
                    [](const Tag& t) {
                        const auto& e = std::get<Em4150>(t);
                        // Comparing against a tag built from the serial alone shows that every
                        // member left out of the file takes the same value the constructor gives.
                        // The lowercase digits here are accepted as well.
                        EXPECT_TRUE(e.memory_equals(Em4150({0x1A, 0x2B, 0x3C, 0x4D})));
                        // Password checking is on whenever the file does not mention it.
                        EXPECT_TRUE(e.password_check());
                    }},
        MinimalCase{
            "em4150_bare", R"({"type":"em4150"})",
            [](const Tag& t) { EXPECT_EQ(std::get<Em4150>(t).serial(), em4150::kDefaultSerial); }},
        MinimalCase{"em4150_check_off",
                    R"({"type":"em4150","password":"12345600","password_check":false,
                        "words":{"3":"0A050000"}})",
                    [](const Tag& t) {
                        const auto& e = std::get<Em4150>(t);
                        EXPECT_FALSE(e.password_check());
                        // "12345600" is split into byte pairs in order, so its first pair 0x12
                        // becomes byte 0.
                        EXPECT_EQ(e.password(), (Bytes4{0x12, 0x34, 0x56, 0x00}));
                        // Words are keyed by their number written as a string, here "3".
                        EXPECT_EQ(e.word(3), (Bytes4{0x0A, 0x05, 0x00, 0x00}));
                    }},
        MinimalCase{
            "t5557", R"({"type":"t5557","serial":"1A2B3C4D"})",
            [](const Tag& t) {
                // A bare serial gives the same memory as the constructor given only that serial,
                // and password mode stays off.
                EXPECT_TRUE(std::get<T5557>(t).memory_equals(T5557({0x1A, 0x2B, 0x3C, 0x4D})));
                EXPECT_FALSE(std::get<T5557>(t).password_mode());
            }},
        MinimalCase{"t5557_password_mode",
                    R"({"type":"t5557","password":"CAFEF00D","password_mode":true,"locked":[3]})",
                    [](const Tag& t) {
                        const auto& e = std::get<T5557>(t);
                        EXPECT_TRUE(e.password_mode());
                        // The password_mode flag is not stored apart: it shows up as the
                        // kPasswordMode bit ORed into the factory configuration.
                        EXPECT_EQ(e.config(), t5557::kFactoryConfig | t5557::kPasswordMode);
                        EXPECT_EQ(e.password(), (Bytes4{0xCA, 0xFE, 0xF0, 0x0D}));
                        // "locked" lists block numbers, so [3] locks block 3 alone.
                        EXPECT_TRUE(e.locked(3));
                    }},
        MinimalCase{"ds1991", R"({"type":"ds1991","subkeys":[{},{"id":"1111111111111111",
                        "data":"AB"}]})",
                    [](const Tag& t) {
                        // The first subkey object is empty, so it takes the defaults; only subkey
                        // 1 gives an id and data.
                        const auto& d = std::get<Ds1991>(t);
                        EXPECT_EQ(d.serial(), ibutton::kDefaultSerial);
                        // Sixteen hex digits fill all eight id bytes with 0x11, so the last one,
                        // id[7], is checked.
                        EXPECT_EQ(d.subkey(1).id[7], 0x11);
                        EXPECT_EQ(d.subkey(1).data[0], 0xAB);
                        EXPECT_EQ(d.subkey(1).data[1], 0x00) << "a short area is zero-filled";
                    }},
        MinimalCase{"ds1992", R"({"type":"ds1992","serial":"010203040506","memory":"FF"})",
                    [](const Tag& t) {
                        const auto& d = std::get<Ds1992>(t);
                        // The ROM ID starts with a fixed byte that does not come from the serial
                        // given in the file.
                        EXPECT_EQ(d.rom_id()[0], 0x08);
                        EXPECT_EQ(d.memory()[0], 0xFF);
                        // "FF" is a single byte, and the rest of the memory is filled with zeros.
                        EXPECT_EQ(d.memory()[1], 0x00);
                    }}),
    [](const auto& info) { return info.param.name; });

// Tags of every kind with every part of their memory away from its default.
std::vector<Tag> busy_tags() {
    // Em4150 built from a serial and a password, both chosen to differ from the defaults.
    Em4150 em(Bytes4{1, 2, 3, 4}, Bytes4{5, 6, 7, 8});
    // Words 1 to kWords-1 get bytes built from n, including ~n, so no two words match. Word 0
    // keeps the password from the constructor.
    for (int n = 1; n < em4150::kWords; ++n)
        em.word(n) = {static_cast<std::uint8_t>(n), 0xA5, 0x5A, static_cast<std::uint8_t>(~n)};
    // The third argument turns password mode on.
    T5557 t({9, 9, 9, 9}, {8, 8, 8, 8}, true);
    for (int n = 1; n <= 6; ++n)
        t.block(n) = {static_cast<std::uint8_t>(n), 1, 2, 3};
    // Block 0 and block 6 are locked, so the lock list has entries at both of its ends.
    t.set_locked(0, true);
    t.set_locked(6, true);
    // The traceability block is the one read_page(1, ...) returns first; its factory bytes are E0
    // 15 00 00.
    t.traceability() = {0xE0, 0x15, 0x12, 0x34};
    Ds1991 d1({6, 5, 4, 3, 2, 1});
    for (int i = 0; i < 3; ++i) {
        // Subkey i is filled with i+1, i+4 and i+7, so its id, password and data bytes differ from
        // each other and from those of every other subkey.
        d1.subkey(i).id.fill(static_cast<std::uint8_t>(i + 1));
        d1.subkey(i).password.fill(static_cast<std::uint8_t>(i + 4));
        d1.subkey(i).data.fill(static_cast<std::uint8_t>(i + 7));
    }
    d1.scratchpad().fill(0xC3);
    Ds1992 d2({1, 1, 2, 2, 3, 3});
    for (std::size_t i = 0; i < d2.memory().size(); ++i)
        d2.memory()[i] = static_cast<std::uint8_t>(255 - i);
    // One tag of each of the five kinds; index 1 is the busy Em4150 that the on-disk test saves.
    return {Em4100({0xFF, 0xEE, 0xDD, 0xCC, 0xBB}), em, t, d1, d2};
}

// A round trip must keep the memory, and writing the parsed tag again must give exactly the same
// text. This means the writer's output depends only on the memory.
TEST(TagFile, FullFormReadsBackUnchanged) {
    for (const Tag& tag : busy_tags()) {
        const std::string json = tag_to_json(tag);
        const Tag back = parse_tag(json);
        EXPECT_TRUE(same_memory(tag, back)) << json;
        EXPECT_EQ(tag_to_json(back), json);
    }
}

struct BrokenCase {
    const char* name;
    // A std::string rather than const char*, so a case can be built by joining text with a long
    // run of digits.
    std::string json;
    const char* reason;
};

void PrintTo(const BrokenCase& c, std::ostream* os) {
    *os << c.name;
}

class BrokenFile : public ::testing::TestWithParam<BrokenCase> {};

// A parse that returns counts as a failure. The reason only has to appear somewhere in what(), so
// the wording around it can change.
TEST_P(BrokenFile, SaysWhy) {
    try {
        parse_tag(GetParam().json);
        FAIL() << "accepted";
    } catch (const TagFileError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().reason), std::string::npos) << e.what();
    }
}

// The cases also fix the order of the checks. Four digits ("short_serial") fail the length rule,
// but seven digits ("odd_digits") already fail as not a hex string, so an odd count is caught
// before the length. Range cases such as "word_32" state the allowed keys, 1 to 31.
INSTANTIATE_TEST_SUITE_P(
    Reasons, BrokenFile,
    ::testing::Values(
        BrokenCase{"empty", "", "not valid JSON"},
        BrokenCase{"truncated", R"({"type":"em4150",)", "not valid JSON"},
        BrokenCase{"list", "[1]", "not a JSON object"},
        BrokenCase{"no_type", R"({"serial":"00000001"})", "\"type\" is missing"},
        BrokenCase{"unknown_type", R"({"type":"em4200"})", "\"type\" is \"em4200\""},
        BrokenCase{"type_not_text", R"({"type":4150})", "\"type\" is 4150"},
        BrokenCase{"short_serial", R"({"type":"em4150","serial":"1A2B"})",
                   "\"serial\" must be 8 hex digits"},
        BrokenCase{"odd_digits", R"({"type":"em4150","serial":"1A2B3C4"})",
                   "\"serial\" must be a string of hex digits"},
        BrokenCase{"not_hex", R"({"type":"em4150","password":"1A2B3C4G"})",
                   "\"password\" must be a string of hex digits"},
        BrokenCase{"serial_as_number", R"({"type":"em4150","serial":12345678})",
                   "\"serial\" must be a string of hex digits"},
        BrokenCase{"typo", R"({"type":"em4150","serail":"1A2B3C4D"})", "unknown member \"serail\""},
        BrokenCase{"member_of_another_kind", R"({"type":"em4100","password":"00000000"})",
                   "unknown member \"password\""},
        BrokenCase{"word_32", R"({"type":"em4150","words":{"32":"00000000"}})",
                   "\"words\" has the key \"32\"; expected 1 to 31"},
        BrokenCase{"word_not_a_number", R"({"type":"em4150","words":{"x":"00000000"}})",
                   "has the key \"x\""},
        BrokenCase{"short_word", R"({"type":"em4150","words":{"3":"00"}})",
                   "\"words\"[\"3\"] must be 8 hex digits"},
        BrokenCase{"check_not_bool", R"({"type":"em4150","password_check":"yes"})",
                   "\"password_check\" must be true or false"},
        BrokenCase{"block_7", R"({"type":"t5557","blocks":{"7":"00000000"}})", "expected 1 to 6"},
        BrokenCase{"locked_8", R"({"type":"t5557","locked":[8]})", "\"locked\" must be"},
        BrokenCase{"four_subkeys", R"({"type":"ds1991","subkeys":[{},{},{},{}]})",
                   "at most 3 subkeys"},
        BrokenCase{"subkey_typo", R"({"type":"ds1991","subkeys":[{"pasword":"00"}]})",
                   "subkeys[0] has an unknown member \"pasword\""},
        BrokenCase{"data_too_long",
                   R"({"type":"ds1991","subkeys":[{"data":")" + std::string(98, '0') + R"("}]})",
                   "subkeys[0][\"data\"] must be at most 96 hex digits"},
        BrokenCase{"memory_too_long",
                   R"({"type":"ds1992","memory":")" + std::string(258, '0') + R"("})",
                   "\"memory\" must be at most 256 hex digits"},
        BrokenCase{"other_format", R"({"format":"card image","type":"em4150"})",
                   "\"format\" must be \"rfreader-sim tag\""},
        BrokenCase{"newer_version", R"({"version":2,"type":"em4150"})",
                   "\"version\" 2 is not supported"}),
    [](const auto& info) { return info.param.name; });

// Each test gets its own new directory, removed together with its contents afterwards.
class TagFileOnDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "rfsim-file-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer that
        // pattern.data() gives. A failed ASSERT here stops the test before dir_ is set.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(TagFileOnDisk, SaveReplacesAtomicallyAndKeepsPermissions) {
    const fs::path file = dir_ / "card.json";
    // The first save creates the file so that its mode can be changed before it is replaced.
    save_tag_file(file, Em4150());
    ::chmod(file.c_str(), 0640);
    const Tag tag = busy_tags()[1];
    // The second save replaces a file that already has mode 0640.
    save_tag_file(file, tag);
    EXPECT_TRUE(same_memory(load_tag_file(file), tag));
    // 0640 is owner read and write plus group read. The replacement must keep it.
    EXPECT_EQ(fs::status(file).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // After the save the directory must hold only card.json, so any temporary file used while
    // saving would show up here.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_))
        ++entries;
    EXPECT_EQ(entries, 1) << "no temporary file left behind";
}

TEST_F(TagFileOnDisk, ErrorsNameTheFile) {
    const fs::path missing = dir_ / "missing.json";
    try {
        load_tag_file(missing);
        FAIL();
    } catch (const TagFileError& e) {
        // Errors put the path and a colon before the reason, and a file that cannot be opened adds
        // the system's error text.
        EXPECT_EQ(std::string(e.what()),
                  missing.string() + ": cannot open: No such file or directory");
    }
    const fs::path broken = dir_ / "broken.json";
    // A one-digit serial is an odd count, so it gets the hex-string message seen in "odd_digits",
    // now with the path in front.
    std::ofstream(broken) << R"({"type":"em4150","serial":"1"})";
    try {
        load_tag_file(broken);
        FAIL();
    } catch (const TagFileError& e) {
        EXPECT_EQ(std::string(e.what()),
                  broken.string() + ": \"serial\" must be a string of hex digits");
    }
    // A missing parent folder makes the save throw TagFileError.
    EXPECT_THROW(save_tag_file(dir_ / "no-such-folder" / "x.json", Em4150()), TagFileError);
}

} // namespace
