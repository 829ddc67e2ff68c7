// Tests of the virtual contact reader through its exported functions.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "contact_fixture.h"

namespace {

// Compares the folder recorded by mwic() from the loader's link map with MWIC_EXPECTED_DIR. If
// another libmwic_32.so were found first on the search path, every later test would run against
// that copy instead.
TEST(MwicLibrary, IsTheRealLibraryFromTheLibraryFolder) {
    EXPECT_EQ(mwic().folder, MWIC_EXPECTED_DIR);
}

// --- hex conversions --------------------------------------------------------

struct AscHexCase {
    // Hex text handed to asc_hex. It may be shorter, longer or of odd length relative to count.
    const char* text;
    // Number of bytes asc_hex must write. The same count of destination bytes is compared with
    // expected.
    int count;
    // Bytes expected in the destination. Its size also marks where the two 0xEE guard bytes begin.
    Bytes expected;
    int status;
};

// Loads the library a second time with dlopen because mwic_status_text is not among the functions
// MwicApi binds. dlopen of an already loaded library returns the same reference-counted handle, so
// the dlclose at the end only drops that count.
TEST(StatusText, EveryStatusHasItsMeaning) {
    using StatusText = decltype(&::mwic_status_text);
    void* lib = dlopen("libmwic_32.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr);
    const auto text_of = reinterpret_cast<StatusText>(dlsym(lib, "mwic_status_text"));
    ASSERT_NE(text_of, nullptr);
    const struct {
        int32_t status;
        const char* text;
    } cases[] = {
        {0, "success"},
        {MWIC_E_PARAM, "contact reader: bad argument"},
        {MWIC_E_NO_CARD, "contact reader: no card"},
        {MWIC_E_PSC_REFUSED, "card refused the security code"},
        {MWIC_E_LOCKED, "card locked after three wrong security codes"},
        {MWIC_E_INTERNAL, "contact reader: internal failure (out of memory)"},
        {-1, "not a status of the contact reader library"},
        {-116, "not a status of the contact reader library"},
        {255, "not a status of the contact reader library"},
    };
    // The table covers every named code, zero, and values outside the library's range. All unknown
    // values share one text, and the loop after it checks that no named code falls back to that
    // shared text.
    for (const auto& c : cases)
        EXPECT_STREQ(text_of(c.status), c.text) << c.status;
    // Every code of the header has a text of its own.
    for (int32_t code = MWIC_E_INTERNAL; code <= MWIC_E_PARAM; ++code)
        EXPECT_STRNE(text_of(code), text_of(-1)) << code;
    dlclose(lib);
}

// For "12G4" with count 2, the first pair gives 0x12. 'G' counts as a 0 high nibble and '4' as the
// low one, giving 0x04 and MWIC_E_HEX_TEXT. A text with fewer than 2*count digits pads with zero
// nibbles, so "1" gives 0x10.
TEST(AscHex, ConvertsPairsHighNibbleFirstAndWritesExactlyCount) {
    const AscHexCase cases[] = {
        {"333033", 3, {0x33, 0x30, 0x33}, MWIC_OK},
        {"0aFf", 2, {0x0A, 0xFF}, MWIC_OK},
        {"0607181200", 5, {0x06, 0x07, 0x18, 0x12, 0x00}, MWIC_OK},
        {"123456", 2, {0x12, 0x34}, MWIC_OK},           // longer text: only count bytes
        {"12G4", 2, {0x12, 0x04}, MWIC_E_HEX_TEXT},     // a non-digit counts as 0
        {" 1 2", 2, {0x01, 0x02}, MWIC_E_HEX_TEXT},     // blanks are non-digits
        {"12", 3, {0x12, 0x00, 0x00}, MWIC_E_HEX_TEXT}, // short text: rest 0
        {"1", 1, {0x10}, MWIC_E_HEX_TEXT},              // odd length: low nibble 0
        {"", 2, {0x00, 0x00}, MWIC_E_HEX_TEXT},
        {"", 0, {}, MWIC_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\" count " + std::to_string(c.count));
        // Two 0xEE guard bytes follow the expected bytes, so any write past count shows up. With
        // count 0 and no expected bytes, the buffer is just the two guards.
        Bytes dest(c.expected.size() + 2, 0xEE);
        EXPECT_EQ(mwic().asc_hex(c.text, dest.data(), c.count), c.status);
        // Only the first count bytes are compared. Longer text such as "123456" with count 2 must
        // stop after 0x12 0x34.
        EXPECT_EQ(Bytes(dest.begin(), dest.begin() + c.count), c.expected);
        EXPECT_EQ(dest[c.expected.size()], 0xEE) << "wrote past count";
        EXPECT_EQ(dest[c.expected.size() + 1], 0xEE) << "wrote past count";
    }
}

TEST(AscHex, NeverReadsPastTheTerminator) {
    // The digits after the embedded terminator must be ignored. The second byte must come out
    // 0x00, as for a short text, not 0x34.
    const char text[] = {'1', '2', '\0', '3', '4'};
    Bytes dest(2, 0xEE);
    EXPECT_EQ(mwic().asc_hex(text, dest.data(), 2), MWIC_E_HEX_TEXT);
    EXPECT_EQ(dest, (Bytes{0x12, 0x00}));
}

// Negative count, null text and null destination are each refused with MWIC_E_PARAM before any
// byte is written, so the guards stay 0xEE.
TEST(AscHex, RefusesBadArgumentsWithoutWriting) {
    Bytes dest(2, 0xEE);
    EXPECT_EQ(mwic().asc_hex("1234", dest.data(), -1), MWIC_E_PARAM);
    EXPECT_EQ(mwic().asc_hex(nullptr, dest.data(), 2), MWIC_E_PARAM);
    EXPECT_EQ(mwic().asc_hex("1234", nullptr, 2), MWIC_E_PARAM);
    EXPECT_EQ(dest, (Bytes{0xEE, 0xEE}));
    // A count of zero reads and writes nothing, so two null pointers are accepted here.
    EXPECT_EQ(mwic().asc_hex(nullptr, nullptr, 0), MWIC_OK);
}

// Each byte becomes two upper-case digits, high nibble first, and no terminator follows. For
// example, 0x0A 0xFF gives "0AFF", and the remaining six '#' must survive.
TEST(HexAsc, WritesUpperCaseDigitsAndNoTerminator) {
    struct Case {
        Bytes source;
        std::string expected;
    };
    const Case cases[] = {{{0x0A, 0xFF}, "0AFF"},
                          {{0x33, 0x30, 0x33}, "333033"},
                          {{0x00}, "00"},
                          {{0xab, 0xcd, 0xef, 0x19}, "ABCDEF19"},
                          {{}, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // Ten characters hold the longest case, eight digits, plus two '#' guards. With an empty
        // source all ten '#' must remain.
        std::string text(10, '#');
        EXPECT_EQ(mwic().hex_asc(c.source.data(), text.data(),
                                 static_cast<std::int32_t>(c.source.size())),
                  MWIC_OK);
        EXPECT_EQ(text.substr(0, c.expected.size()), c.expected);
        EXPECT_EQ(text.substr(c.expected.size()), std::string(10 - c.expected.size(), '#'));
    }
}

TEST(HexAsc, FillsTheStartOfABlankTextBuffer) {
    // The encoder hands a text of eight blanks and a count of 3.
    char text[9] = "        ";
    const unsigned char hotel[] = {0x33, 0x30, 0x33};
    EXPECT_EQ(mwic().hex_asc(hotel, text, 3), MWIC_OK);
    EXPECT_STREQ(text, "333033  ");
    // A negative count and a null source are refused even though the text buffer is valid.
    EXPECT_EQ(mwic().hex_asc(hotel, text, -1), MWIC_E_PARAM);
    EXPECT_EQ(mwic().hex_asc(nullptr, text, 1), MWIC_E_PARAM);
}

// --- opening, handles -------------------------------------------------------

TEST_F(ContactCard, OpensWithACardAndGivesDistinctHandles) {
    // Writes the fixture's blank SLE4442 image first, because auto_init refuses to open without a
    // card.
    put_image(sle4442_image(blank_sle4442()));
    const int first = open();
    const int second = open();
    EXPECT_NE(first, second);
    // Beeping on both handles, and again on the second after the first is closed, shows each
    // handle is a session of its own.
    EXPECT_EQ(mwic().dv_beep(first, 10), MWIC_OK);
    close(first);
    EXPECT_EQ(mwic().dv_beep(second, 10), MWIC_OK) << "closing one handle closed another";
}

TEST_F(ContactCard, OpenFailsWithoutACardOrReader) {
    // With no image the result is MWIC_E_NO_CARD. After the image exists, port -1, port 256 and
    // baud 0 still give MWIC_E_NO_READER, and only valid arguments open.
    EXPECT_EQ(mwic().auto_init(0, 9600), MWIC_E_NO_CARD);
    put_image(sle4442_image(blank_sle4442()));
    EXPECT_EQ(mwic().auto_init(-1, 9600), MWIC_E_NO_READER);
    EXPECT_EQ(mwic().auto_init(256, 9600), MWIC_E_NO_READER);
    EXPECT_EQ(mwic().auto_init(0, 0), MWIC_E_NO_READER);
    EXPECT_GT(open(), 0);
}

TEST_F(ContactCard, DefaultImageLiesInTheRuntimeFolder) {
    // With MWIC_CARD unset, the library looks for mwic_32.card.json in XDG_RUNTIME_DIR. Before
    // that file exists the result is MWIC_E_NO_CARD.
    unsetenv("MWIC_CARD");
    setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
    EXPECT_EQ(mwic().auto_init(0, 9600), MWIC_E_NO_CARD);
    std::ofstream(folder_ / "mwic_32.card.json") << sle4442_image(blank_sle4442({9, 8, 7, 6}));
    const int handle = open();
    // The bytes passed to blank_sle4442 land at offsets 28-31, where the default image holds 11 22
    // 33 44.
    EXPECT_EQ(read4442(handle, 28, 4), (Bytes{9, 8, 7, 6}));
}

TEST_F(ContactCard, UnknownAndClosedHandlesAreRefused) {
    put_image(sle4442_image(blank_sle4442()));
    const int closed = open();
    close(closed);
    const int live = open();
    Bytes buffer(4, 0xEE);
    // Tries zero, a negative value, a handle already closed, one never handed out, and INT32_MAX.
    // Each exported function taking a handle must return MWIC_E_BAD_HANDLE for all of them.
    for (const int handle : {0, -1, closed, live + 1000, INT32_MAX}) {
        SCOPED_TRACE(handle);
        EXPECT_EQ(mwic().ic_exit(handle), MWIC_E_BAD_HANDLE);
        EXPECT_EQ(mwic().dv_beep(handle, 10), MWIC_E_BAD_HANDLE);
        EXPECT_EQ(mwic().srd_4442(handle, 28, 4, buffer.data()), MWIC_E_BAD_HANDLE);
        EXPECT_EQ(mwic().csc_4442(handle, 3, kPsc.data()), MWIC_E_BAD_HANDLE);
        EXPECT_EQ(mwic().swr_4442(handle, 32, 4, buffer.data()), MWIC_E_BAD_HANDLE);
        EXPECT_EQ(mwic().srd_24c64(handle, 32, 4, buffer.data()), MWIC_E_BAD_HANDLE);
        EXPECT_EQ(mwic().swr_24c64(handle, 32, 4, buffer.data()), MWIC_E_BAD_HANDLE);
    }
    EXPECT_EQ(buffer, Bytes(4, 0xEE));
    // A counter still at 7 shows csc_4442 rejected the handle before counting a try. 7 is the
    // counter of a fresh image here.
    EXPECT_EQ(image_json()["error_counter"], 7) << "a refused handle used a try";
}

// A closed handle's number is not handed out again. A caller still holding it keeps getting
// MWIC_E_BAD_HANDLE rather than reaching a newer session.
TEST_F(ContactCard, ClosedHandleIsNotReused) {
    put_image(sle4442_image(blank_sle4442()));
    const int first = open();
    close(first);
    EXPECT_NE(open(), first);
}

TEST_F(ContactCard, TableOfReadersIsBounded) {
    put_image(sle4442_image(blank_sle4442()));
    int handle = 0;
    // Opens handles until auto_init stops returning a positive handle, with 1000 as a stop in case
    // no limit is hit. The handles go into the fixture's open_ list.
    while (open_.size() < 1000 && (handle = mwic().auto_init(0, 9600)) > 0) {
        open_.push_back(handle);
    }
    // The stop must be MWIC_E_BUSY and must come only after at least eight readers are open.
    EXPECT_EQ(handle, MWIC_E_BUSY);
    EXPECT_GE(open_.size(), 8u);
    // Closing the last handle must free its slot for the next auto_init.
    close(open_.back());
    EXPECT_GT(open(), 0) << "a closed slot is free again";
}

// --- card images ------------------------------------------------------------

TEST_F(ContactCard, InvalidImagesAreRefusedWithoutCrashing) {
    // Cutting the memory to 240 bytes leaves 15 lines of 16 bytes instead of the 16 lines a
    // 256-byte card needs.
    Bytes short_memory = blank_sle4442();
    short_memory.resize(240);
    nlohmann::json bad_line = nlohmann::json::parse(sle4442_image(blank_sle4442()));
    // 31 digits, one short of the 32 each memory line needs.
    bad_line["memory"][3] = "A2131091FFFFFFFFFFFFFFFFFFFFFFF";
    nlohmann::json non_hex = nlohmann::json::parse(sle4442_image(blank_sle4442()));
    // 32 characters, but the last is not a hex digit.
    non_hex["memory"][5] = "A2131091FFFFFFFFFFFFFFFFFFFFFFFZ";
    nlohmann::json no_version = nlohmann::json::parse(sle4442_image(blank_sle4442()));
    no_version.erase("version");
    nlohmann::json at_with_sle_memory = nlohmann::json::parse(sle4442_image(blank_sle4442()));
    // The type claims AT24C64, whose memory is 8192 bytes, while memory still holds the 256 bytes
    // of an SLE4442.
    at_with_sle_memory["type"] = "AT24C64";

    // Each case must give MWIC_E_IMAGE from auto_init, never a crash. 100000 nested brackets test
    // deep recursion. 2 << 20 is 2097152 blanks in front of an otherwise valid image, so that case
    // is refused for its size alone. The counter must stay within 0-7, the code must be six hex
    // digits, and protection must be 32 characters of '0' or '1'.
    const std::pair<const char*, std::string> cases[] = {
        {"empty file", ""},
        {"cut short", sle4442_image(blank_sle4442()).substr(0, 300)},
        {"not an object", "[1, 2, 3]"},
        {"binary", std::string("\x00\xff\x7f{\"", 5)},
        {"deeply nested", std::string(100000, '[') + std::string(100000, ']')},
        {"no version", no_version.dump()},
        {"version 2", R"({"version":2,"type":"SLE4442"})"},
        {"unknown type", R"({"version":1,"type":"SLE5542","memory":[]})"},
        {"too few lines", sle4442_image(short_memory)},
        {"AT24C64 with 256 bytes", at_with_sle_memory.dump()},
        {"short line", bad_line.dump()},
        {"non-hex digit", non_hex.dump()},
        {"counter 8", sle4442_image(blank_sle4442(), 8)},
        {"counter -1", sle4442_image(blank_sle4442(), -1)},
        {"psc 5 digits", sle4442_image(blank_sle4442(), 7, "12345")},
        {"psc not hex", sle4442_image(blank_sle4442(), 7, "12345X")},
        {"protection 31", sle4442_image(blank_sle4442(), 7, "123456", std::string(31, '1'))},
        {"protection 2", sle4442_image(blank_sle4442(), 7, "123456", std::string(32, '2'))},
        {"too big", std::string(2 << 20, ' ') + sle4442_image(blank_sle4442())},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        put_image(text);
        EXPECT_EQ(mwic().auto_init(0, 9600), MWIC_E_IMAGE);
    }
    // A folder standing where the image file should be must also give MWIC_E_IMAGE.
    std::filesystem::remove(image_);
    std::filesystem::create_directory(image_);
    EXPECT_EQ(mwic().auto_init(0, 9600), MWIC_E_IMAGE) << "a folder is not an image";
}

TEST_F(ContactCard, AcceptsLowerCaseDigitsAndExtraMembers) {
    // Lower-case digits in memory and psc are accepted, and unknown members such as comment are
    // ignored. The code "abcdef" must match the bytes AB CD EF.
    nlohmann::json json = nlohmann::json::parse(sle4442_image(blank_sle4442({0xab, 0xcd, 0, 1})));
    json["psc"] = "abcdef";
    json["comment"] = "room 101 test card";
    for (auto& line : json["memory"]) {
        std::string text = line;
        for (auto& c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        line = text;
    }
    put_image(json.dump());
    const int handle = open();
    EXPECT_EQ(read4442(handle, 28, 4), (Bytes{0xAB, 0xCD, 0, 1}));
    const Bytes psc{0xAB, 0xCD, 0xEF};
    EXPECT_EQ(mwic().csc_4442(handle, 3, psc.data()), MWIC_OK);
}

// The image is read again on every call, not only at open. A spoiled image gives MWIC_E_IMAGE and
// a missing one gives MWIC_E_NO_CARD, yet the handle stays open. Putting the good image back makes
// reads work without reopening.
TEST_F(ContactCard, ImageSpoiledAfterOpeningIsReportedAndRecovered) {
    const std::string good = sle4442_image(blank_sle4442());
    put_image(good);
    const int handle = open();
    put_image("{\"version\": 1, \"type\": \"SLE44");
    read4442(handle, 28, 4, MWIC_E_IMAGE);
    EXPECT_EQ(mwic().csc_4442(handle, 3, kPsc.data()), MWIC_E_IMAGE);
    std::filesystem::remove(image_);
    read4442(handle, 28, 4, MWIC_E_NO_CARD);
    EXPECT_EQ(mwic().dv_beep(handle, 10), MWIC_OK) << "the reader stays open without a card";
    put_image(good);
    EXPECT_EQ(read4442(handle, 28, 4), (Bytes{0x11, 0x22, 0x33, 0x44}));
}

TEST_F(ContactCard, WrittenImageKeepsTheDocumentedFormat) {
    // Protection of 28 '0' then four '1' protects bytes 0-27 and leaves bytes 28-31 writable.
    put_image(sle4442_image(blank_sle4442(), 7, "123456", std::string(28, '0') + "1111"));
    const int handle = open();
    // A refused code makes the library store the image, whose layout the following checks read
    // back.
    ASSERT_EQ(mwic().csc_4442(handle, 3, kWrongPsc.data()), MWIC_E_PSC_REFUSED);
    const nlohmann::json json = image_json();
    EXPECT_EQ(json["version"], 1);
    EXPECT_EQ(json["type"], "SLE4442");
    // One wrong code takes the counter from 7 to 3.
    EXPECT_EQ(json["error_counter"], 3);
    EXPECT_EQ(json["psc"], "123456");
    EXPECT_EQ(json["protection"], std::string(28, '0') + "1111");
    // 256 bytes stored as 16 lines of 32 upper-case digits, 16 bytes each. The second line ends
    // with bytes 28-31, 11 22 33 44.
    ASSERT_EQ(json["memory"].size(), 16u);
    EXPECT_EQ(json["memory"][0], "A2131091FFFFFFFFFFFFFFFFFFFFFFFF");
    EXPECT_EQ(json["memory"][1], "FFFFFFFFFFFFFFFFFFFFFFFF11223344");
}

// --- SLE4442 ----------------------------------------------------------------

TEST_F(ContactCard, Sle4442ReadsAnyPartOfMainMemory) {
    // Bytes 32-255 get their own offset as value, so a read from the wrong place shows. Bytes 0-31
    // keep the blank card's contents.
    Bytes memory = blank_sle4442();
    for (int i = 32; i < 256; ++i)
        memory[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    put_image(sle4442_image(memory));
    const int handle = open();
    EXPECT_EQ(read4442(handle, 0, 256), memory);
    EXPECT_EQ(read4442(handle, 28, 4), (Bytes{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(read4442(handle, 255, 1), Bytes{0xFF});
    // Offset 256 with length 0 is an empty read at the very end and is allowed.
    EXPECT_EQ(read4442(handle, 256, 0), Bytes{});
}

TEST_F(ContactCard, ReadsOutsideMemoryAreRefusedAndLeaveTheBuffer) {
    put_image(sle4442_image(blank_sle4442()));
    const int handle = open();
    // 250+7 and 0+257 end past byte 256. INT32_MAX+1 and 200+INT32_MAX have sums beyond int32 and
    // must still be refused. Every refusal must leave the guard buffer unchanged.
    const std::pair<int, int> cases[] = {{250, 7}, {256, 1},       {-1, 4},         {0, -1},
                                         {0, 257}, {INT32_MAX, 1}, {200, INT32_MAX}};
    for (const auto& [offset, length] : cases) {
        SCOPED_TRACE(std::to_string(offset) + "/" + std::to_string(length));
        Bytes buffer(8, 0xEE);
        EXPECT_EQ(mwic().srd_4442(handle, offset, length, buffer.data()), MWIC_E_RANGE);
        EXPECT_EQ(buffer, Bytes(8, 0xEE));
    }
    // A null buffer is MWIC_E_PARAM rather than MWIC_E_RANGE, for an offset and length that are in
    // range.
    EXPECT_EQ(mwic().srd_4442(handle, 28, 4, nullptr), MWIC_E_PARAM);
}

TEST_F(ContactCard, RightCodeIsAcceptedAndAllowsWrites) {
    put_image(sle4442_image(blank_sle4442()));
    const int handle = open();
    const Bytes record(24, 0x5A);
    // Writes need an accepted code first. The refused write must leave bytes 32-55 at FF.
    EXPECT_EQ(mwic().swr_4442(handle, 32, 24, record.data()), MWIC_E_NOT_VERIFIED);
    EXPECT_EQ(read4442(handle, 32, 24), Bytes(24, 0xFF)) << "refused write changed the card";
    ASSERT_EQ(mwic().csc_4442(handle, 3, kPsc.data()), MWIC_OK);
    // An accepted code leaves a full counter at 7.
    EXPECT_EQ(image_json()["error_counter"], 7);
    ASSERT_EQ(mwic().swr_4442(handle, 32, 24, record.data()), MWIC_OK);
    EXPECT_EQ(read4442(handle, 32, 24), record);
    // 24 bytes at offset 32 fill the third line, bytes 32-47, and the first 8 bytes of the fourth,
    // bytes 48-55. The other 8 bytes of the fourth line stay FF.
    EXPECT_EQ(image_json()["memory"][2], "5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A");
    EXPECT_EQ(image_json()["memory"][3], "5A5A5A5A5A5A5A5AFFFFFFFFFFFFFFFF");
}

TEST_F(ContactCard, WrongCodeUsesATryAndRightCodeRestoresThem) {
    put_image(sle4442_image(blank_sle4442()));
    const int handle = open();
    // Successive wrong codes take the counter 7, 3, 1. A right code before the last try is used
    // puts it back to 7.
    EXPECT_EQ(mwic().csc_4442(handle, 3, kWrongPsc.data()), MWIC_E_PSC_REFUSED);
    EXPECT_EQ(image_json()["error_counter"], 3);
    EXPECT_EQ(mwic().csc_4442(handle, 3, kWrongPsc.data()), MWIC_E_PSC_REFUSED);
    EXPECT_EQ(image_json()["error_counter"], 1);
    const Bytes data{1};
    EXPECT_EQ(mwic().swr_4442(handle, 40, 1, data.data()), MWIC_E_NOT_VERIFIED);
    EXPECT_EQ(mwic().csc_4442(handle, 3, kPsc.data()), MWIC_OK);
    EXPECT_EQ(image_json()["error_counter"], 7);
    EXPECT_EQ(mwic().swr_4442(handle, 40, 1, data.data()), MWIC_OK);
}

TEST_F(ContactCard, WrongCodeEndsAnEarlierAcceptance) {
    put_image(sle4442_image(blank_sle4442()));
    const int handle = open();
    ASSERT_EQ(mwic().csc_4442(handle, 3, kPsc.data()), MWIC_OK);
    // A refused code after an accepted one ends the acceptance on that handle.
    EXPECT_EQ(mwic().csc_4442(handle, 3, kWrongPsc.data()), MWIC_E_PSC_REFUSED);
    const Bytes data{1};
    EXPECT_EQ(mwic().swr_4442(handle, 40, 1, data.data()), MWIC_E_NOT_VERIFIED);
}

TEST_F(ContactCard, CodeOfWrongLengthIsRefusedWithoutUsingATry) {
    put_image(sle4442_image(blank_sle4442()));
    const int handle = open();
    // Only a length of 3 is taken. Other lengths and a null code are MWIC_E_PARAM, and the counter
    // staying at 7 shows no try was used.
    for (const int length : {0, 2, 4, -3}) {
        EXPECT_EQ(mwic().csc_4442(handle, length, kPsc.data()), MWIC_E_PARAM);
    }
    EXPECT_EQ(mwic().csc_4442(handle, 3, nullptr), MWIC_E_PARAM);
    EXPECT_EQ(image_json()["error_counter"], 7);
}

TEST_F(ContactCard, ThreeWrongCodesLockTheCardForEver) {
    put_image(sle4442_image(blank_sle4442()));
    int handle = open();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(mwic().csc_4442(handle, 3, kWrongPsc.data()), MWIC_E_PSC_REFUSED);
    }
    // The third wrong code takes the counter to 0. After that even the right code gets
    // MWIC_E_LOCKED.
    EXPECT_EQ(image_json()["error_counter"], 0);
    EXPECT_EQ(mwic().csc_4442(handle, 3, kPsc.data()), MWIC_E_LOCKED);

    // Pulling the card, closing the reader: still locked, from the image.
    close(handle);
    // Locking is read from the stored counter, so a new handle is locked too. Writes give
    // MWIC_E_LOCKED, while reads still work.
    handle = open();
    EXPECT_EQ(mwic().csc_4442(handle, 3, kPsc.data()), MWIC_E_LOCKED);
    const Bytes data{1};
    EXPECT_EQ(mwic().swr_4442(handle, 40, 1, data.data()), MWIC_E_LOCKED);
    EXPECT_EQ(read4442(handle, 28, 4), (Bytes{0x11, 0x22, 0x33, 0x44})) << "still readable";
    EXPECT_EQ(image_json()["error_counter"], 0);
}

TEST_F(ContactCard, CounterWithOneTryLeftLocksAtTheNextMistake) {
    // An image stored with a counter of 1 has one try left, so a single wrong code locks it.
    put_image(sle4442_image(blank_sle4442(), 1));
    const int handle = open();
    EXPECT_EQ(mwic().csc_4442(handle, 3, kWrongPsc.data()), MWIC_E_PSC_REFUSED);
    EXPECT_EQ(mwic().csc_4442(handle, 3, kPsc.data()), MWIC_E_LOCKED);
}

TEST_F(ContactCard, AcceptanceEndsWithTheHandle) {
    put_image(sle4442_image(blank_sle4442()));
    int handle = open();
    ASSERT_EQ(mwic().csc_4442(handle, 3, kPsc.data()), MWIC_OK);
    // Acceptance belongs to the handle that presented the code. Another open handle, or a new one
    // after closing, must present the code again.
    const int other = open();
    const Bytes data{1, 2};
    EXPECT_EQ(mwic().swr_4442(other, 40, 2, data.data()), MWIC_E_NOT_VERIFIED)
        << "acceptance leaked to another handle";
    close(handle);
    handle = open();
    EXPECT_EQ(mwic().swr_4442(handle, 40, 2, data.data()), MWIC_E_NOT_VERIFIED);
}

TEST_F(ContactCard, ChangedImageIsANewCardAndEndsAcceptance) {
    put_image(sle4442_image(blank_sle4442()));
    const int handle = open();
    ASSERT_EQ(mwic().csc_4442(handle, 3, kPsc.data()), MWIC_OK);
    // Replacing the image while the handle is open counts as a new card. Reads show the new bytes
    // and the earlier acceptance is dropped.
    put_image(sle4442_image(blank_sle4442({0x55, 0x66, 0x77, 0x88})));
    EXPECT_EQ(read4442(handle, 28, 4), (Bytes{0x55, 0x66, 0x77, 0x88}));
    const Bytes data{1};
    EXPECT_EQ(mwic().swr_4442(handle, 40, 1, data.data()), MWIC_E_NOT_VERIFIED);
}

// The kept card is checked with one stat a call: a change of inode, size or
// modification time is a new card even when the rest stays the same. The
// times are set well in the past, so no stamp counts as too recent to trust.
TEST_F(ContactCard, KeptImageSeesEveryKindOfChange) {
    // Sets only the modification time, to seconds_ago before now. UTIME_OMIT leaves the access
    // time as it is.
    const auto set_mtime = [this](const std::string& path, int seconds_ago) {
        timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - seconds_ago, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    // 8192 bytes, the whole AT24C64 memory, all 0xA1.
    Bytes memory(8192, 0xA1);
    put_image(at24c64_image(memory));
    set_mtime(image_, 100);
    const int handle = open();
    EXPECT_EQ(read24c64(handle, 0, 1), Bytes{0xA1});
    EXPECT_EQ(read24c64(handle, 0, 1), Bytes{0xA1}); // served from the kept card

    // Replaced by rename: another inode, same size and time.
    const std::string other = image_ + ".other";
    std::fill(memory.begin(), memory.end(), 0xB2);
    // The new file is written beside the image and dated like it. After the rename, only the inode
    // tells the change apart.
    std::ofstream(other, std::ios::binary | std::ios::trunc) << at24c64_image(memory);
    set_mtime(other, 100);
    ASSERT_EQ(std::rename(other.c_str(), image_.c_str()), 0);
    EXPECT_EQ(read24c64(handle, 0, 1), Bytes{0xB2});

    // Rewritten in place: same inode and size, another time.
    std::fill(memory.begin(), memory.end(), 0xC3);
    put_image(at24c64_image(memory));
    // Same inode and size as before, but dated 50 seconds ago instead of 100.
    set_mtime(image_, 50);
    EXPECT_EQ(read24c64(handle, 0, 1), Bytes{0xC3});

    // Rewritten in place just now, twice within one clock tick: too recent to
    // trust, so the second change is seen too.
    std::fill(memory.begin(), memory.end(), 0xD4);
    // These writes keep the current time, so the stamps are recent.
    put_image(at24c64_image(memory));
    EXPECT_EQ(read24c64(handle, 0, 1), Bytes{0xD4});
    std::fill(memory.begin(), memory.end(), 0xE5);
    put_image(at24c64_image(memory));
    EXPECT_EQ(read24c64(handle, 0, 1), Bytes{0xE5});
}

// wsc_4442 needs an accepted code first and, like csc_4442, refuses a length other than 3.
TEST_F(ContactCard, ChangedCodeHoldsInTheNextSession) {
    put_image(sle4442_image(blank_sle4442()));
    const int handle = open();
    const Bytes next{0xAB, 0xCD, 0xEF};
    EXPECT_EQ(mwic().wsc_4442(handle, 3, next.data()), MWIC_E_NOT_VERIFIED);
    ASSERT_EQ(mwic().csc_4442(handle, 3, kPsc.data()), MWIC_OK);
    EXPECT_EQ(mwic().wsc_4442(handle, 2, next.data()), MWIC_E_PARAM);
    EXPECT_EQ(mwic().wsc_4442(handle, 3, next.data()), MWIC_OK);
    close(handle);
    // The new code is stored in upper case. A new session refuses the old code and accepts the new
    // one.
    EXPECT_EQ(image_json()["psc"], "ABCDEF");
    const int again = open();
    EXPECT_EQ(mwic().csc_4442(again, 3, kPsc.data()), MWIC_E_PSC_REFUSED);
    EXPECT_EQ(mwic().csc_4442(again, 3, next.data()), MWIC_OK);
}

TEST_F(ContactCard, ReaderChoiceOtherThanImageOrPcscIsNoReader) {
    put_image(sle4442_image(blank_sle4442()));
    // Only "image" and the pcsc forms are reader choices. A blank value, other case, "pcsc:" with
    // no name, and other words give MWIC_E_NO_READER.
    for (const char* value : {"", "Image", "pcsc:", "serial", "pcsc0"}) {
        setenv("MWIC_READER", value, 1);
        EXPECT_EQ(mwic().auto_init(0, 9600), MWIC_E_NO_READER) << value;
    }
    setenv("MWIC_READER", "image", 1);
    open();
    // Unset so later tests use the default reader.
    unsetenv("MWIC_READER");
}

// No PC/SC service (pcsc-lite's client is pointed at a socket nobody
// serves): a clear MWIC_E_NO_READER at once, never a hang.
TEST_F(ContactCard, PcscWithoutItsServiceIsNoReader) {
    setenv("PCSCLITE_CSOCK_NAME", (folder_ / "no-pcscd.comm").c_str(), 1);
    // Both the plain choice and one naming a reader must fail, each well within five seconds.
    for (const char* value : {"pcsc", "pcsc:Virtual"}) {
        setenv("MWIC_READER", value, 1);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(mwic().auto_init(0, 9600), MWIC_E_NO_READER) << value;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << value;
    }
    unsetenv("MWIC_READER");
    unsetenv("PCSCLITE_CSOCK_NAME");
}

TEST_F(ContactCard, ProtectedBytesRefuseTheWholeWrite) {
    // Bytes 0-27 protected, 28-31 writable.
    put_image(sle4442_image(blank_sle4442(), 7, "123456", std::string(28, '0') + "1111"));
    const int handle = open();
    ASSERT_EQ(mwic().csc_4442(handle, 3, kPsc.data()), MWIC_OK);
    const Bytes data(8, 0x00);
    struct Case {
        int offset, length, status;
    };
    const Case cases[] = {{0, 4, MWIC_E_PROTECTED},  {27, 2, MWIC_E_PROTECTED},
                          {24, 8, MWIC_E_PROTECTED}, {28, 4, MWIC_OK},
                          {30, 4, MWIC_OK},          {252, 4, MWIC_OK},
                          {253, 4, MWIC_E_RANGE},    {-1, 1, MWIC_E_RANGE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.length));
        // The whole memory is read before and after each write. Only an MWIC_OK case may change
        // it, and only its own bytes.
        const Bytes before = read4442(handle, 0, 256);
        EXPECT_EQ(mwic().swr_4442(handle, c.offset, c.length, data.data()), c.status);
        Bytes expected = before;
        if (c.status == MWIC_OK) {
            std::fill_n(expected.begin() + c.offset, c.length, 0x00);
        }
        EXPECT_EQ(read4442(handle, 0, 256), expected);
    }
}

TEST_F(ContactCard, FactoryProtectedSerialCannotBeChanged) {
    // In the fixture's default image, bytes 28-31 are protected even after the right code.
    put_image(sle4442_image(blank_sle4442()));
    const int handle = open();
    ASSERT_EQ(mwic().csc_4442(handle, 3, kPsc.data()), MWIC_OK);
    const Bytes serial{0, 0, 0, 1};
    EXPECT_EQ(mwic().swr_4442(handle, 28, 4, serial.data()), MWIC_E_PROTECTED);
    EXPECT_EQ(read4442(handle, 28, 4), (Bytes{0x11, 0x22, 0x33, 0x44}));
}

TEST_F(ContactCard, FunctionsOfTheOtherFamilyAreRefused) {
    // A handle whose image holds an AT24C64 refuses the SLE4442 functions.
    put_image(at24c64_image());
    const int handle = open();
    Bytes buffer(4, 0xEE);
    EXPECT_EQ(mwic().srd_4442(handle, 28, 4, buffer.data()), MWIC_E_WRONG_CARD_TYPE);
    EXPECT_EQ(mwic().csc_4442(handle, 3, kPsc.data()), MWIC_E_WRONG_CARD_TYPE);
    EXPECT_EQ(mwic().swr_4442(handle, 32, 4, buffer.data()), MWIC_E_WRONG_CARD_TYPE);
    EXPECT_EQ(buffer, Bytes(4, 0xEE));

    // Swapping the image to an SLE4442 on the same handle makes the AT24C64 functions refused
    // instead. Neither refusal touches the buffer.
    put_image(sle4442_image(blank_sle4442()));
    EXPECT_EQ(mwic().srd_24c64(handle, 32, 4, buffer.data()), MWIC_E_WRONG_CARD_TYPE);
    EXPECT_EQ(mwic().swr_24c64(handle, 32, 4, buffer.data()), MWIC_E_WRONG_CARD_TYPE);
    EXPECT_EQ(buffer, Bytes(4, 0xEE));
}

// --- AT24C64 ----------------------------------------------------------------

TEST_F(ContactCard, At24c64WritesWithoutPasswordAndReadsBack) {
    put_image(at24c64_image());
    const int handle = open();
    const Bytes header{0x0A, 0x05};
    // No code is needed. Reading bytes 30-35 shows the two bytes landed at 32 and 33 with FF on
    // both sides.
    ASSERT_EQ(mwic().swr_24c64(handle, 32, 2, header.data()), MWIC_OK);
    EXPECT_EQ(read24c64(handle, 30, 6), (Bytes{0xFF, 0xFF, 0x0A, 0x05, 0xFF, 0xFF}));
    const Bytes page(32, 0x42);
    // 8160 is 8192-32, the start of the last 32-byte page.
    ASSERT_EQ(mwic().swr_24c64(handle, 8160, 32, page.data()), MWIC_OK);
    EXPECT_EQ(read24c64(handle, 8184, 8), Bytes(8, 0x42));
    EXPECT_EQ(read24c64(handle, 0, 8192).size(), 8192u);
}

TEST_F(ContactCard, At24c64PageWriteWrapsWithinItsPage) {
    put_image(at24c64_image());
    const int handle = open();
    const Bytes data{1, 2, 3, 4};
    // Pages are 32 bytes, so offset 62 lies in page 32-63. Bytes 1 and 2 go to 62 and 63, then the
    // write wraps to 32 and 33, and byte 64 stays FF.
    ASSERT_EQ(mwic().swr_24c64(handle, 62, 4, data.data()), MWIC_OK);
    EXPECT_EQ(read24c64(handle, 62, 2), (Bytes{1, 2}));
    EXPECT_EQ(read24c64(handle, 32, 2), (Bytes{3, 4})) << "did not wrap to the page start";
    EXPECT_EQ(read24c64(handle, 64, 2), (Bytes{0xFF, 0xFF})) << "crossed into the next page";
    // The same wrap in the last page: 1 and 2 go to 8190 and 8191, then 3 and 4 go to 8160 and
    // 8161.
    ASSERT_EQ(mwic().swr_24c64(handle, 8190, 4, data.data()), MWIC_OK);
    EXPECT_EQ(read24c64(handle, 8160, 2), (Bytes{3, 4}));
}

TEST_F(ContactCard, At24c64RefusesOutOfRangeAccess) {
    put_image(at24c64_image());
    const int handle = open();
    const Bytes big(33, 0);
    // 33 bytes is more than one page, so the write is refused even at offset 0.
    EXPECT_EQ(mwic().swr_24c64(handle, 0, 33, big.data()), MWIC_E_RANGE);
    EXPECT_EQ(mwic().swr_24c64(handle, 8192, 1, big.data()), MWIC_E_RANGE);
    EXPECT_EQ(mwic().swr_24c64(handle, -1, 1, big.data()), MWIC_E_RANGE);
    EXPECT_EQ(mwic().swr_24c64(handle, 0, -1, big.data()), MWIC_E_RANGE);
    EXPECT_EQ(mwic().swr_24c64(handle, 0, 2, nullptr), MWIC_E_PARAM);
    // A read may not wrap: 8190+4 ends past 8192.
    read24c64(handle, 8190, 4, MWIC_E_RANGE);
    read24c64(handle, 8192, 1, MWIC_E_RANGE);
    EXPECT_EQ(read24c64(handle, 0, 8192), Bytes(8192, 0xFF));
}

// --- storing the image ------------------------------------------------------

TEST_F(ContactCard, FailedStoreLeavesCardAndImageUnchanged) {
    put_image(sle4442_image(blank_sle4442()));
    const int handle = open();
    ASSERT_EQ(mwic().csc_4442(handle, 3, kPsc.data()), MWIC_OK);
    const std::string before = image_text();
    // Something that is not a file where the temporary file must go.
    std::filesystem::create_directory(image_ + "." + std::to_string(getpid()) + ".tmp");
    const Bytes data{1, 2};
    // A store that fails must leave the kept card unchanged too, so bytes 40 and 41 still read FF.
    EXPECT_EQ(mwic().swr_4442(handle, 40, 2, data.data()), MWIC_E_IO);
    EXPECT_EQ(read4442(handle, 40, 2), (Bytes{0xFF, 0xFF}));
    EXPECT_EQ(mwic().csc_4442(handle, 3, kWrongPsc.data()), MWIC_E_IO)
        << "a try that cannot be recorded must not be compared";
    // The stored image must be byte for byte what it was before the failures.
    EXPECT_EQ(image_text(), before);
    // After the failed code check, the earlier acceptance no longer holds.
    EXPECT_EQ(mwic().swr_4442(handle, 40, 2, data.data()), MWIC_E_NOT_VERIFIED);
}

TEST_F(ContactCard, KilledWriterLeavesTheOldOrTheNewCardNeverAMix) {
    // A child writes ever new contents to bytes 32-255; once its first write
    // is done it is killed at a random moment. The image must always hold
    // one whole write.
    const Bytes blank = blank_sle4442();
    put_image(sle4442_image(blank));
    const MwicApi& api = mwic();
    // A fresh seed each run is shown by SCOPED_TRACE, so a failing run's delays can be repeated.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay_us(0, 20000);
    for (int round = 0; round < 60; ++round) {
        // The child writes to this pipe once its first full write is stored. The parent only kills
        // it after that, so some write of the child must be in the image.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        // Each round starts from another byte value. The cast keeps round*4 within 0-255.
        const auto first = static_cast<std::uint8_t>(round * 4);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            const int handle = api.auto_init(0, 9600);
            // Exit codes 2-4 tell which step failed, which the parent's status message then shows.
            if (handle <= 0 || api.csc_4442(handle, 3, kPsc.data()) != MWIC_OK) _exit(2);
            Bytes data(224);
            // The value grows by one per write and wraps at 256, as a uint8_t does.
            for (std::uint8_t value = first;; ++value) {
                std::fill(data.begin(), data.end(), value);
                if (api.swr_4442(handle, 32, 224, data.data()) != MWIC_OK) _exit(3);
                if (value == first && write(ready[1], "w", 1) != 1) _exit(4);
            }
        }
        ::close(ready[1]);
        char signal = 0;
        const bool started = read(ready[0], &signal, 1) == 1;
        ::close(ready[0]);
        // Kills at a random point up to 20 ms after the first write, in the middle of later
        // writes.
        if (started) std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(started && WIFSIGNALED(status)) << "writer failed: status " << status;

        const int handle = api.auto_init(0, 9600);
        ASSERT_GT(handle, 0) << "round " << round << ": image unreadable:\n" << image_text();
        const Bytes memory = read4442(handle, 0, 256);
        // Bytes 0-31 are never written and must match the blank card.
        EXPECT_TRUE(std::equal(memory.begin(), memory.begin() + 32, blank.begin()));
        const Bytes written(memory.begin() + 32, memory.end());
        // All 224 written bytes must hold one value, so no store mixed two writes.
        EXPECT_EQ(written, Bytes(224, written[0])) << "round " << round << ": a mixed card";
        // The difference is taken modulo 256. It must be under 128 from the round's first value,
        // one the writer counted up to.
        EXPECT_EQ(static_cast<std::uint8_t>(written[0] - first) < 128, true)
            << "round " << round << ": not a value this writer wrote";
        // The child's accepted code leaves the counter at 7 in every stored image.
        EXPECT_EQ(image_json()["error_counter"], 7);
        // Each round closes its handle, so sixty rounds never fill the bounded reader table.
        api.ic_exit(handle);
    }
}

} // namespace
