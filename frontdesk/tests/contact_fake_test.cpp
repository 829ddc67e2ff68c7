// The layer on the contact reader, against the recording fake of mwic_32
// (found first on the library search path), whose results a test can force.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "brisal.h"
#include "frontdesk.h"
#include "mwic_32.h"

namespace {

using namespace std::chrono_literals;
using frontdesk::Card;
using frontdesk::Outcome;

class ContactFakeTest : public ::testing::Test {
  protected:
    // Each test gets a blank SLE4442 of its own (serial 01 02 03 04): the fake
    // keeps its card in memory until MWIC_FAKE_CARD names another file.
    void SetUp() override {
        unsetenv("BRISAL_CRC8_SEED");
        unsetenv("BRISAL_CRC16_SEED");
        unsetenv("MWIC_FAKE_LOG");
        for (const char* f : {"auto_init", "srd_4442", "csc_4442", "swr_4442"})
            unsetenv((std::string("MWIC_FAKE_RESULT_") + f).c_str());
        char name[] = "/tmp/frontdesk-fake-card-XXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        card_ = name;
        std::string memory;
        for (int i = 0; i < 256; ++i)
            memory += i < 4 ? std::string("A2131091").substr(2 * i, 2)
                            : (i >= 28 && i < 32 ? "0" + std::to_string(i - 27) : "FF");
        ASSERT_EQ(write(fd, memory.data(), memory.size()), static_cast<ssize_t>(memory.size()));
        close(fd);
        setenv("MWIC_FAKE_CARD", card_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("MWIC_FAKE_CARD");
        unlink(card_.c_str());
    }
    std::string card_;
    static void force(const char* function, const char* results) {
        setenv((std::string("MWIC_FAKE_RESULT_") + function).c_str(), results, 1);
    }
    static frontdesk::Key guest() {
        frontdesk::Key key;
        key.room = 7;
        key.valid_to = {2026, 12, 14, 12, 0};
        return key;
    }
};

TEST_F(ContactFakeTest, VerifiedWriteAndRead) {
    frontdesk::ContactReader reader;
    const auto written = frontdesk::write_key(reader, Card::sle4442, guest());
    ASSERT_TRUE(written.result.ok()) << written.result.meaning;
    EXPECT_TRUE(written.verified);
    EXPECT_EQ(written.card_uid, "01020304");
    EXPECT_EQ(frontdesk::read_key(reader, Card::sle4442).key, guest());
}

// The chip does not report a write it skipped: a write that says 0 and
// leaves the card as it was is caught by the read-back.
TEST_F(ContactFakeTest, SkippedWriteIsNotVerified) {
    frontdesk::ContactReader reader;
    force("swr_4442", "0");
    const auto written = frontdesk::write_key(reader, Card::sle4442, guest());
    EXPECT_EQ(written.result.outcome, Outcome::not_verified);
    EXPECT_FALSE(written.verified);
    // The blank card reads back with a wrong checksum.
    EXPECT_EQ(written.result.code, BRISAL_BAD_CHECKSUM);
}

TEST_F(ContactFakeTest, ReadBackFailureIsNotVerified) {
    frontdesk::ContactReader reader;
    // The write's own serial read finds the card; every read-back fails.
    force("srd_4442", "-,-103,-103,-103");
    const auto written = frontdesk::write_key(reader, Card::sle4442, guest());
    EXPECT_EQ(written.result.outcome, Outcome::not_verified);
    EXPECT_EQ(written.result.code, MWIC_E_NO_CARD);
    EXPECT_NE(written.result.meaning.find("no card"), std::string::npos);
}

TEST_F(ContactFakeTest, WaitsUntilTheCardIsInserted) {
    frontdesk::ContactReader reader;
    force("srd_4442", "-103,-103,-103,-");
    const auto read =
        frontdesk::read_key(reader, Card::sle4442, {.timeout = 5s, .poll_interval = 20ms});
    EXPECT_NE(read.result.outcome, Outcome::no_card) << read.result.meaning;
    EXPECT_EQ(read.card_uid, "01020304");

    force("srd_4442", "-103");
    const auto none = frontdesk::read_key(reader, Card::sle4442, {.timeout = 100ms});
    EXPECT_EQ(none.result.outcome, Outcome::no_card);
    EXPECT_EQ(none.result.code, MWIC_E_NO_CARD);
}

// Issuing an SLE4442 changes its code through wsc_4442; a contact library
// without that entry makes Brisal refuse before anything reaches the card.
TEST_F(ContactFakeTest, IssueGoesThroughTheCodeChangeEntry) {
    frontdesk::ContactReader reader;
    void* mwic = dlopen(MWIC_SONAME, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(mwic, nullptr);
    const bool can_change = dlsym(mwic, "wsc_4442") != nullptr;
    dlclose(mwic);
    const auto issued = frontdesk::issue_card(reader, Card::sle4442);
    EXPECT_EQ(issued.card_uid, "01020304");
    if (can_change) {
        EXPECT_TRUE(issued.result.ok()) << issued.result.meaning;
    } else {
        EXPECT_EQ(issued.result.outcome, Outcome::failed);
        EXPECT_EQ(issued.result.code, BRISAL_NOT_SUPPORTED);
    }
}

TEST_F(ContactFakeTest, FailedOpenThrowsWithTheCode) {
    force("auto_init", "-102");
    try {
        frontdesk::ContactReader reader;
        FAIL() << "opened a missing reader";
    } catch (const frontdesk::ReaderError& e) {
        EXPECT_EQ(e.code(), MWIC_E_NO_READER);
    }
}

} // namespace
