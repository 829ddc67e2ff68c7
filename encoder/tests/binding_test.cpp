// The table of declared library functions, against the recording fakes found by name on
// LD_LIBRARY_PATH. Tests named *NoBrisal* run with no libbrisal.so on the path.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "binding.h"
#include "platform/dynlib.h"

namespace {

using tovix::BindError;
using tovix::BindFailure;
using tovix::BindingTable;
using tovix::Entry;
using tovix::Library;

// Reads a whole log file into lines. A log that was never created gives an empty list, so a fake
// that was never called counts as zero lines.
std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Keeps the lines that begin with name, since rfind at position 0 is a prefix test. For example,
// "auto_init" picks "auto_init 0 9600" out of a mixed log.
std::vector<std::string> lines_starting(const std::vector<std::string>& lines,
                                        const std::string& name) {
    std::vector<std::string> found;
    for (const auto& l : lines)
        if (l.rfind(name, 0) == 0) found.push_back(l);
    return found;
}

// Asks the dynamic loader whether file is already in the process. RTLD_NOLOAD never loads it, so
// the check cannot bring in the library it is looking for.
bool loaded(const char* file) {
    void* handle = dlopen(file, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle); // drops only the reference this look-up took
    return true;
}

// Logs of both fakes in fresh files, results back to their defaults.
class BindingTest : public ::testing::Test {
  protected:
    // Each test gets its own log files named after it, with '/' from parameterized names replaced
    // so the name stays one file name. Old logs are removed because the fakes append. The forced
    // results and the record are unset so one test's settings never reach the next.
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name)
            if (c == '/') c = '_';
        const std::string base = ::testing::TempDir() + "tovix_binding_" + name;
        mwic_log_ = base + ".mwic.log";
        brisal_log_ = base + ".brisal.log";
        std::remove(mwic_log_.c_str());
        std::remove(brisal_log_.c_str());
        setenv("MWIC_FAKE_LOG", mwic_log_.c_str(), 1);
        setenv("TOVIX_FAKE_BRISAL_LOG", brisal_log_.c_str(), 1);
        unsetenv("MWIC_FAKE_RESULT_auto_init");
        unsetenv("TOVIX_FAKE_BRISAL_RESULT_rdkey_4442");
        unsetenv("TOVIX_FAKE_BRISAL_RECORD");
    }
    std::string mwic_log_;
    std::string brisal_log_;
};

// Counts the look-ups made through the platform's loader.
int g_loads = 0;
int g_finds = 0;
// Loader and finder that count each call, then pass it on to the platform functions. A table built
// with them shows how many loads and look-ups its calls caused.
void* counting_load(std::string_view declared) {
    ++g_loads;
    return tovix::platform::load_library(declared);
}
void* counting_find(void* library, const char* entry) {
    ++g_finds;
    return tovix::platform::find_entry(library, entry);
}

TEST(LibraryFileName, DeclaredWindowsNamesMapToSharedObjectNames) {
    EXPECT_EQ(tovix::platform::library_file_name("BRISAL.DLL"), "libbrisal.so.1");
    EXPECT_EQ(tovix::platform::library_file_name("zarvel.dll"), "libzarvel.so.1");
    EXPECT_EQ(tovix::platform::library_file_name("mwic_32.dll"), "libmwic_32.so.1");
    EXPECT_EQ(tovix::platform::library_file_name("Other"), "libother.so.1");
}

// The declaration list must hold 56 distinct names, split 20, 1 and 35 over the three libraries. A
// duplicated name would make the set smaller than kEntryCount.
TEST(Declarations, FiftySixUniqueEntriesInThreeLibraries) {
    std::set<std::string> names;
    int per_library[3] = {};
    for (const auto& d : tovix::declarations()) {
        names.insert(d.name);
        ++per_library[static_cast<int>(d.library)];
    }
    EXPECT_EQ(names.size(), tovix::kEntryCount);
    EXPECT_EQ(per_library[static_cast<int>(Library::Brisal)], 20);
    EXPECT_EQ(per_library[static_cast<int>(Library::Zarvel)], 1);
    EXPECT_EQ(per_library[static_cast<int>(Library::Mwic32)], 35);
    EXPECT_STREQ(tovix::declaration(Entry::rd_4150).name, "rd_4150");
    EXPECT_STREQ(tovix::declaration(Entry::ic_exit).name, "ic_exit");
}

// Before any call, neither shared object is in the process. auto_init loads only the contact-card
// library, whose fake returns 7 by default, so the key-card library stays unloaded.
TEST_F(BindingTest, NothingIsLoadedBeforeTheFirstCall) {
    BindingTable table;
    EXPECT_FALSE(loaded("libmwic_32.so.1"));
    EXPECT_FALSE(loaded("libbrisal.so.1"));
    EXPECT_GT(table.auto_init(0, 9600), 0);
    EXPECT_TRUE(loaded("libmwic_32.so.1"));
    EXPECT_FALSE(loaded("libbrisal.so.1"));
}

// Two calls of one entry load its library once and look the entry up once, yet both calls reach
// the fake, giving two logged lines.
TEST_F(BindingTest, SecondCallDoesNotLookTheEntryUpAgain) {
    g_loads = g_finds = 0;
    BindingTable table({&counting_load, &counting_find});
    EXPECT_FALSE(table.is_bound(Entry::auto_init));
    table.auto_init(0, 9600);
    EXPECT_TRUE(table.is_bound(Entry::auto_init));
    table.auto_init(0, 9600);
    EXPECT_EQ(g_loads, 1);
    EXPECT_EQ(g_finds, 1);
    EXPECT_EQ(lines_starting(read_lines(mwic_log_), "auto_init").size(), 2u);

    table.ic_exit(1); // another entry of the same library is looked up once of its own
    table.ic_exit(1);
    // The second entry adds exactly one look-up, so finds go from 1 to 2.
    EXPECT_EQ(g_finds, 2);
}

// The fake copies the 48 hex digits into the 24-byte record and returns the forced 255. The write
// logs the record back in hex, so the log shows the same bytes crossed in both directions.
TEST_F(BindingTest, KeyRecordCallsReachTheLibraryWithTheirArguments) {
    BindingTable table;
    setenv("TOVIX_FAKE_BRISAL_RESULT_rdkey_4442", "255", 1);
    setenv("TOVIX_FAKE_BRISAL_RECORD", "0102030405060708091011121314151617181920212223FF", 1);
    tovix::KeyRecord record{};
    EXPECT_EQ(table.rdkey_4442(42, record.data()), 255);
    EXPECT_EQ(record[0], 0x01);
    EXPECT_EQ(record[23], 0xFF);
    EXPECT_EQ(table.wrkey_4442(42, record.data()), 0);
    const auto log = read_lines(brisal_log_);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "rdkey_4442 42");
    EXPECT_EQ(log[1], "wrkey_4442 42 0102030405060708091011121314151617181920212223FF");
}

// select_mif1 is declared in the key-card library, but that fake exports only rdkey_4442 and
// wrkey_4442. Resolving it therefore fails with EntryPointNotFound, and the slot stays unbound.
TEST_F(BindingTest, MissingEntryIsReportedAndLeavesTheSlotEmpty) {
    BindingTable table;
    try {
        table.resolve(Entry::select_mif1); // declared, not exported by the key-card library
        FAIL() << "bound";
    } catch (const BindError& e) {
        EXPECT_EQ(e.failure(), BindFailure::EntryPointNotFound);
        EXPECT_EQ(e.library(), Library::Brisal);
        EXPECT_EQ(e.entry(), "select_mif1");
        const std::string what = e.what();
        EXPECT_NE(what.find("Entry point not found"), std::string::npos) << what;
        EXPECT_NE(what.find("select_mif1"), std::string::npos) << what;
    }
    EXPECT_FALSE(table.is_bound(Entry::select_mif1));
}

// With no key-card library on the path, each rdkey_4442 call raises FileNotFound naming both the
// declared and the platform file name. Entries of the contact-card library keep working on the
// same table.
TEST_F(BindingTest, NoBrisalMissingLibraryFailsEachCallAndOthersStillWork) {
    BindingTable table;
    const std::int32_t handle = table.auto_init(0, 9600);
    EXPECT_GT(handle, 0);
    tovix::KeyRecord record{};
    for (int attempt = 0; attempt < 2; ++attempt) { // the empty slot is tried again
        try {
            table.rdkey_4442(handle, record.data());
            FAIL() << "bound";
        } catch (const BindError& e) {
            EXPECT_EQ(e.failure(), BindFailure::FileNotFound);
            EXPECT_EQ(e.entry(), "rdkey_4442");
            const std::string what = e.what();
            EXPECT_NE(what.find("File not found"), std::string::npos) << what;
            EXPECT_NE(what.find("BRISAL.DLL"), std::string::npos) << what;
            EXPECT_NE(what.find("libbrisal.so.1"), std::string::npos) << what;
        }
    }
    EXPECT_FALSE(table.is_bound(Entry::rdkey_4442));
    table.dv_beep(handle, 10);
    EXPECT_EQ(lines_starting(read_lines(mwic_log_), "dv_beep").size(), 1u);
}

// The program-wide table's hex pair turns "33A0FF" into 0x33, 0xA0, 0xFF and back. Afterwards
// asc_hex counts as bound in that table.
TEST_F(BindingTest, ProgramHexFunctionsGoThroughTheProgramTable) {
    const tovix::HexFunctions hex = tovix::program_hex_functions();
    unsigned char bytes[3] = {};
    hex.asc_hex("33A0FF", bytes, 3);
    EXPECT_EQ(bytes[0], 0x33);
    EXPECT_EQ(bytes[1], 0xA0);
    EXPECT_EQ(bytes[2], 0xFF);
    char text[7] = {};
    hex.hex_asc(bytes, text, 3);
    EXPECT_STREQ(text, "33A0FF");
    EXPECT_TRUE(tovix::program_table().is_bound(Entry::asc_hex));
}

} // namespace
