// The PC/SC backend through the exports, on the virtual memory card behind
// pcscd and vpcd (scripts/test-pcsc.sh starts them; without them every case
// is skipped): the checks the chip makes silently, a write the card did not
// take, reader names and places, and the exclusive hold on the card.
#include <gtest/gtest.h>

#include "contact_fixture.h"
#include "memcard_control.h"

namespace {

class PcscCard : public ContactCard {
  protected:
    void SetUp() override {
        if (!memcard::available()) GTEST_SKIP() << "no virtual PC/SC card (scripts/test-pcsc.sh)";
        ContactCard::SetUp();
        setenv("MWIC_READER", memcard::kReaderChoice, 1);
    }
    void TearDown() override {
        if (!memcard::available()) return;
        ContactCard::TearDown();
        memcard::command("remove");
        unsetenv("MWIC_READER");
    }
    void insert(const std::string& text) {
        put_image(text);
        ASSERT_TRUE(memcard::insert(image_));
    }
};

TEST_F(PcscCard, WritesTheChipWouldSkipAreRefused) {
    insert(sle4442_image(blank_sle4442()));
    const int handle = open();
    const Bytes data{0x42, 0x43};
    EXPECT_EQ(mwic().swr_4442(handle, 40, 2, data.data()), MWIC_E_NOT_VERIFIED);
    ASSERT_EQ(mwic().csc_4442(handle, 3, kPsc.data()), MWIC_OK);
    EXPECT_EQ(mwic().swr_4442(handle, 30, 2, data.data()), MWIC_E_PROTECTED); // bytes 0-31
    EXPECT_EQ(mwic().swr_4442(handle, 40, 2, data.data()), MWIC_OK);
    EXPECT_EQ(read4442(handle, 40, 2), data);
    EXPECT_EQ(image_json()["memory"][2].get<std::string>().substr(16, 4), "4243");
}

TEST_F(PcscCard, AWriteTheCardDidNotTakeIsNeverSuccess) {
    insert(sle4442_image(blank_sle4442()));
    const int handle = open();
    ASSERT_EQ(mwic().csc_4442(handle, 3, kPsc.data()), MWIC_OK);
    // The chip drops its accepted code behind the reader's back: it skips
    // the write and the reader answers 90 00 all the same.
    ASSERT_EQ(memcard::command("forget-code"), "ok");
    const Bytes data{0x42, 0x43};
    EXPECT_EQ(mwic().swr_4442(handle, 40, 2, data.data()), MWIC_E_IO);
    EXPECT_EQ(read4442(handle, 40, 2), (Bytes{0xFF, 0xFF}));
}

TEST_F(PcscCard, WrongCodesCountDownAndLock) {
    insert(sle4442_image(blank_sle4442()));
    const int handle = open();
    for (const int left : {3, 1, 0}) {
        EXPECT_EQ(mwic().csc_4442(handle, 3, kWrongPsc.data()), MWIC_E_PSC_REFUSED);
        EXPECT_EQ(image_json()["error_counter"], left);
    }
    EXPECT_EQ(mwic().csc_4442(handle, 3, kPsc.data()), MWIC_E_LOCKED);
    const Bytes data{1};
    EXPECT_EQ(mwic().swr_4442(handle, 40, 1, data.data()), MWIC_E_LOCKED);
}

TEST_F(PcscCard, At24c64PageWriteWrapsAndReadsAcrossPieces) {
    insert(at24c64_image());
    const int handle = open();
    const Bytes data{1, 2, 3, 4};
    EXPECT_EQ(mwic().swr_24c64(handle, 254, 4, data.data()), MWIC_OK); // page 224-255
    EXPECT_EQ(read24c64(handle, 254, 2), (Bytes{1, 2}));
    EXPECT_EQ(read24c64(handle, 224, 2), (Bytes{3, 4}));
    EXPECT_EQ(read24c64(handle, 8190, 2), (Bytes{0xFF, 0xFF})); // the last, short piece
    EXPECT_EQ(read24c64(handle, 8190, 4, MWIC_E_RANGE), Bytes(4, 0xEE));
    EXPECT_EQ(read4442(handle, 0, 4, MWIC_E_WRONG_CARD_TYPE), Bytes(4, 0xEE));
}

TEST_F(PcscCard, ReadersByPlaceAndByName) {
    insert(sle4442_image(blank_sle4442()));
    setenv("MWIC_READER", "pcsc:PCD 00 01", 1); // vpcd's second slot: no card in it
    EXPECT_EQ(mwic().auto_init(0, 9600), MWIC_E_NO_CARD);
    setenv("MWIC_READER", "pcsc:No such reader", 1);
    EXPECT_EQ(mwic().auto_init(0, 9600), MWIC_E_NO_READER);
    setenv("MWIC_READER", "pcsc", 1);
    EXPECT_EQ(mwic().auto_init(1, 9600), MWIC_E_NO_CARD); // the second reader listed
    EXPECT_EQ(mwic().auto_init(2, 9600), MWIC_E_NO_READER);
    setenv("MWIC_READER", "pcsc:PCD 00 00", 1);
    const int handle = open();
    EXPECT_EQ(read4442(handle, 28, 4), (Bytes{0x11, 0x22, 0x33, 0x44}));
}

TEST_F(PcscCard, TheCardIsHeldExclusively) {
    insert(sle4442_image(blank_sle4442()));
    const int handle = open();
    EXPECT_EQ(mwic().auto_init(0, 9600), MWIC_E_BUSY);
    close(handle);
    open();
}

} // namespace
