// Issuing cards with the brisal_issue_* exports: RF tags through the reader
// simulator, SLE4442 cards through the contact reader stand-in.
#include <dlfcn.h>

#include "contact_fixture.h"
#include "mwic_32.h"
#include "rf_fixture.h"

namespace {

constexpr rfsim::Bytes4 kFactory = {0, 0, 0, 0};

using IssueTest = RfKeyTest;

TEST_F(IssueTest, Em4150GetsTheCardPasswordOnce) {
    field().insert(rfsim::Em4150(kSerial, kFactory));
    Record record = sample();
    EXPECT_NE(wrkey_4150(handle_, record.data()), 0) << "factory tag takes no key yet";
    EXPECT_EQ(brisal_issue_4150(handle_), 0);
    EXPECT_EQ(field().get<rfsim::Em4150>()->password(), password_for(kSerial));
    EXPECT_EQ(wrkey_4150(handle_, record.data()), 0);
    // Issued before: accepted as it is, nothing changes.
    clear();
    EXPECT_EQ(brisal_issue_4150(handle_), 0);
    for (const auto& frame : requests())
        EXPECT_NE(frame.substr(0, 5), "~0024") << "no password write on an issued tag";
}

TEST_F(IssueTest, T5557GetsTheCardPassword) {
    field().insert(rfsim::T5557(kSerial));
    EXPECT_EQ(brisal_issue_t5557(handle_), 0);
    const auto tag = field().get<rfsim::T5557>();
    EXPECT_EQ(tag->password(), password_for(kSerial));
    EXPECT_TRUE(tag->password_mode()) << "the tag takes writes only under its password";
    Record record = sample();
    EXPECT_EQ(wrkey_t5557(handle_, record.data()), 0);
    Record back{};
    EXPECT_EQ(rdkey_t5557(handle_, back.data()), 0);
    EXPECT_EQ(back, record);
    // Issued before: accepted as it is.
    clear();
    EXPECT_EQ(brisal_issue_t5557(handle_), 0);
    for (const auto& frame : requests())
        EXPECT_NE(frame.substr(0, 7), "~022100") << "nothing written on an issued tag";
    // Another site's tag in password mode refuses the factory password.
    field().insert(rfsim::T5557(kSerial, {9, 9, 9, 9}, true));
    EXPECT_EQ(brisal_issue_t5557(handle_), ZARVEL_STATUS_WRONG_PASSWORD);
    EXPECT_EQ(field().get<rfsim::T5557>()->password(), (rfsim::Bytes4{9, 9, 9, 9}));
}

struct Refusal {
    const char* name;
    rfsim::Bytes4 serial;
    rfsim::Bytes4 password;
    std::int32_t expected;
};

TEST_F(IssueTest, RefusalsAreReported) {
    const Refusal rows[] = {
        {"blank serial 00", {0, 0, 0, 0}, kFactory, BRISAL_BLANK_SERIAL},
        {"blank serial FF", {0xFF, 0xFF, 0xFF, 0xFF}, kFactory, BRISAL_BLANK_SERIAL},
        {"another site's password", kSerial, {9, 9, 9, 9}, ZARVEL_STATUS_WRONG_PASSWORD},
    };
    for (const auto& row : rows) {
        field().insert(rfsim::Em4150(row.serial, row.password));
        EXPECT_EQ(brisal_issue_4150(handle_), row.expected) << row.name;
        EXPECT_EQ(field().get<rfsim::Em4150>()->password(), row.password) << row.name;
    }
    field().remove();
    EXPECT_EQ(brisal_issue_4150(handle_), ZARVEL_STATUS_NO_TAG);
    field().insert(rfsim::Em4150(kSerial, kFactory));
    setenv("BRISAL_CRC8_SEED", "0x100", 1);
    EXPECT_EQ(brisal_issue_4150(handle_), BRISAL_SETTINGS_ERROR);
    EXPECT_EQ(brisal_issue_t5557(handle_), BRISAL_SETTINGS_ERROR);
    EXPECT_EQ(field().get<rfsim::Em4150>()->password(), kFactory);
}

using ContactIssueTest = ContactTest;

// The SLE4442's code changes through wsc_4442 of the contact reader library.
// A library without it makes the export refuse before any code is presented.
TEST_F(ContactIssueTest, Sle4442FromTheFactoryCode) {
    tool("new-sle4442 --force --serial 1A2B3C4D --psc FFFFFF " + card_.string());
    const std::string before = image();
    void* mwic = dlopen(MWIC_SONAME, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(mwic, nullptr);
    const bool can_change = dlsym(mwic, "wsc_4442") != nullptr;
    // The contact reader's own auto_init (Zarvel exports one of that name too).
    using Open = int32_t (*)(int32_t, int32_t);
    const auto open = reinterpret_cast<Open>(dlsym(mwic, "auto_init"));
    ASSERT_NE(open, nullptr);
    const int32_t device = open(0, 9600);
    ASSERT_GT(device, 0);
    if (!can_change) {
        EXPECT_EQ(brisal_issue_4442(device), BRISAL_NOT_SUPPORTED);
        ic_exit(device);
        dlclose(mwic);
        EXPECT_EQ(image(), before);
        return;
    }
    EXPECT_EQ(brisal_issue_4442(device), 0);
    std::array<uint8_t, 24> record{};
    EXPECT_EQ(wrkey_4442(device, record.data()), 0);
    EXPECT_EQ(brisal_issue_4442(device), 0) << "issued before: accepted";
    ic_exit(device);
    dlclose(mwic);
}

} // namespace
