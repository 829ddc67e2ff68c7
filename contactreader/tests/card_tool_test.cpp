// Tests of the mwic-card tool, checked through the reader library.
#include <sys/wait.h>

#include <cstdio>

#include "contact_fixture.h"

namespace {

// exit_code stays -1 when the pipe cannot be opened or the tool does not exit normally.
struct ToolRun {
    int exit_code;
    std::string output; // stdout and stderr
};

// The tool path is single-quoted so it survives spaces, but the arguments are not quoted, so the
// shell splits them into words. stderr is merged into the pipe, and the output is read to EOF
// before pclose collects the status.
ToolRun tool(const std::string& arguments) {
    const std::string command = std::string("'") + MWIC_CARD_TOOL + "' " + arguments + " 2>&1";
    ToolRun run{-1, ""};
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        run.output.append(chunk, n);
    const int status = pclose(pipe);
    // A tool killed by a signal has no exit status and reports -1.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

using CardTool = ContactCard;

// A new SLE4442 image is checked through the library: bytes A2 13 10 91 at 0-3, the serial at
// 28-31 and FF from 32 on. The code 123456 matches kPsc. Even after the code is accepted, a write
// at 28 is refused and one at 32 succeeds.
TEST_F(CardTool, NewSle4442CardWorksInTheReader) {
    ASSERT_EQ(tool("new-sle4442 " + image_ + " --serial 0A0B0C0D --psc 123456").exit_code, 0);
    const int handle = open();
    EXPECT_EQ(read4442(handle, 0, 4), (Bytes{0xA2, 0x13, 0x10, 0x91}));
    EXPECT_EQ(read4442(handle, 28, 4), (Bytes{0x0A, 0x0B, 0x0C, 0x0D}));
    EXPECT_EQ(read4442(handle, 32, 24), Bytes(24, 0xFF));
    EXPECT_EQ(mwic().csc_4442(handle, 3, kPsc.data()), MWIC_OK);
    const Bytes serial{1, 2, 3, 4};
    EXPECT_EQ(mwic().swr_4442(handle, 28, 4, serial.data()), MWIC_E_PROTECTED)
        << "the first 32 bytes come protected";
    EXPECT_EQ(mwic().swr_4442(handle, 32, 4, serial.data()), MWIC_OK);
}

// The first image gets no --serial and the second asks for random; both must differ and be neither
// all 00 nor all FF. The second open reads MWIC_CARD only after it has been pointed at the other
// image.
TEST_F(CardTool, RandomSerialsDifferAndAreNeverBlank) {
    const std::string other = (folder_ / "other.json").string();
    ASSERT_EQ(tool("new-sle4442 " + image_).exit_code, 0);
    ASSERT_EQ(tool("new-sle4442 " + other + " --serial random").exit_code, 0);
    const int first = open();
    setenv("MWIC_CARD", other.c_str(), 1);
    const int second = open();
    const Bytes a = read4442(first, 28, 4);
    const Bytes b = read4442(second, 28, 4);
    EXPECT_NE(a, b);
    for (const auto& serial : {a, b}) {
        EXPECT_NE(serial, Bytes(4, 0x00));
        EXPECT_NE(serial, Bytes(4, 0xFF));
    }
}

// All 8192 bytes of a new AT24C64 must read FF.
TEST_F(CardTool, NewAt24c64CardIsErased) {
    ASSERT_EQ(tool("new-at24c64 " + image_).exit_code, 0);
    const int handle = open();
    EXPECT_EQ(read24c64(handle, 0, 8192), Bytes(8192, 0xFF));
}

// Without --force the tool exits 1 with a message containing "exists", and the file is left byte
// for byte as it was. With --force the type changes.
TEST_F(CardTool, DoesNotReplaceAnExistingImageUnlessForced) {
    ASSERT_EQ(tool("new-sle4442 " + image_ + " --serial 01020304").exit_code, 0);
    const std::string before = image_text();
    const ToolRun refused = tool("new-at24c64 " + image_);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.output.find("exists"), std::string::npos) << refused.output;
    EXPECT_EQ(image_text(), before);
    EXPECT_EQ(tool("new-at24c64 " + image_ + " --force").exit_code, 0);
    EXPECT_EQ(image_json()["type"], "AT24C64");
}

// Counter 7 is shown as 3 tries left. Row 0010 holds twelve FF and then the serial at byte 28. The
// code 9A8B7C must be absent from the output unless --show-psc is given.
TEST_F(CardTool, DumpShowsTheCardButNotTheCodeUnlessAsked) {
    ASSERT_EQ(tool("new-sle4442 " + image_ + " --serial 0A0B0C0D --psc 9A8B7C").exit_code, 0);
    const ToolRun dump = tool("dump " + image_);
    ASSERT_EQ(dump.exit_code, 0) << dump.output;
    for (const char* expected :
         {"type: SLE4442", "serial (bytes 28-31): 0A0B0C0D", "error counter: 7 (3 tries left)",
          "locked: no", "0000 A2 13 10 91 FF",
          "0010 FF FF FF FF FF FF FF FF FF FF FF FF "
          "0A 0B 0C 0D"}) {
        EXPECT_NE(dump.output.find(expected), std::string::npos) << expected << "\n" << dump.output;
    }
    EXPECT_EQ(dump.output.find("9A8B7C"), std::string::npos) << "the code was shown";
    const ToolRun shown = tool("dump " + image_ + " --show-psc");
    EXPECT_NE(shown.output.find("psc: 9A8B7C"), std::string::npos) << shown.output;
}

// Three wrong codes take the counter from 7 to 0, and dump must then report the card as locked.
TEST_F(CardTool, DumpReportsALockedCard) {
    ASSERT_EQ(tool("new-sle4442 " + image_ + " --psc 123456").exit_code, 0);
    const int handle = open();
    // The return values are ignored, because only the counter they leave behind is checked.
    for (int i = 0; i < 3; ++i)
        mwic().csc_4442(handle, 3, kWrongPsc.data());
    const ToolRun dump = tool("dump " + image_);
    EXPECT_NE(dump.output.find("error counter: 0 (0 tries left)"), std::string::npos)
        << dump.output;
    EXPECT_NE(dump.output.find("locked: yes"), std::string::npos) << dump.output;
}

// set-counter runs after the handle is open, and the next csc_4442 must see the change. Counter 0
// gives MWIC_E_LOCKED, and setting it back to 7 gives MWIC_OK again.
TEST_F(CardTool, EditsCodeCounterAndMemory) {
    ASSERT_EQ(tool("new-sle4442 " + image_ + " --psc 000000").exit_code, 0);
    ASSERT_EQ(tool("set-psc " + image_ + " 123456").exit_code, 0);
    ASSERT_EQ(tool("write " + image_ + " 32 0a0B0c").exit_code, 0);
    const int handle = open();
    EXPECT_EQ(read4442(handle, 32, 3), (Bytes{0x0A, 0x0B, 0x0C}));
    EXPECT_EQ(mwic().csc_4442(handle, 3, kPsc.data()), MWIC_OK);
    ASSERT_EQ(tool("set-counter " + image_ + " 0").exit_code, 0);
    EXPECT_EQ(mwic().csc_4442(handle, 3, kPsc.data()), MWIC_E_LOCKED);
    ASSERT_EQ(tool("set-counter " + image_ + " 7").exit_code, 0);
    EXPECT_EQ(mwic().csc_4442(handle, 3, kPsc.data()), MWIC_OK);
}

// Each bad input must exit 1 with its message, leave the AT24C64 image unchanged and never create
// the image2 file. Offset 8190 with three bytes overruns 8192, and -1 is refused the same way.
// set-counter 8 and an unknown command only need a non-zero exit.
TEST_F(CardTool, RefusesBadInputWithAMessage) {
    ASSERT_EQ(tool("new-at24c64 " + image_).exit_code, 0);
    const std::string before = image_text();
    const std::pair<std::string, std::string> cases[] = {
        {"new-sle4442 " + image_ + "2 --serial 0102030", "--serial must be 8 hex digits"},
        {"new-sle4442 " + image_ + "2 --psc XYZXYZ", "--psc must be 6 hex digits"},
        {"new-sle4442 " + image_ + "2 --protection 0101", "--protection must be 32"},
        {"write " + image_ + " 8190 010203", "do not fit"},
        {"write " + image_ + " -1 01", "do not fit"},
        {"write " + image_ + " 0 0G", "pairs of hex digits"},
        {"set-psc " + image_ + " 123456", "not an SLE4442 card"},
        {"dump " + (folder_ / "missing.json").string(), "no such card image"},
    };
    for (const auto& [arguments, message] : cases) {
        SCOPED_TRACE(arguments);
        const ToolRun run = tool(arguments);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_NE(run.output.find(message), std::string::npos) << run.output;
    }
    EXPECT_EQ(image_text(), before);
    EXPECT_FALSE(std::filesystem::exists(image_ + "2"));
    EXPECT_NE(tool("set-counter " + image_ + " 8").exit_code, 0);
    EXPECT_NE(tool("frobnicate").exit_code, 0);
}

// A counter of 9 in the image must make dump fail and name the error_counter field.
TEST_F(CardTool, DumpOfACorruptImageSaysWhy) {
    put_image(sle4442_image(blank_sle4442(), 9));
    const ToolRun run = tool("dump " + image_);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.output.find("error_counter"), std::string::npos) << run.output;
}

// path prints MWIC_CARD when it is set; otherwise the image sits in XDG_RUNTIME_DIR under the name
// mwic_32.card.json.
TEST_F(CardTool, PathNamesTheImageThatTheReaderOpens) {
    EXPECT_EQ(tool("path").output, image_ + "\n");
    unsetenv("MWIC_CARD");
    setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    EXPECT_EQ(tool("path").output, "/run/user/4242/mwic_32.card.json\n");
}

} // namespace
