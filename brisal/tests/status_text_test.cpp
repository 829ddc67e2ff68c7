// What Brisal's results mean: its own codes, and the reader libraries'
// statuses it passes through, in the words of their own tables.
#include <gtest/gtest.h>

#include "brisal.h"
#include "mwic_32.h"
#include "zarvel.h"

TEST(StatusText, OwnCodesAndThoseItPassesThrough) {
    const struct {
        int32_t status;
        const char* text;
    } cases[] = {
        {BRISAL_OK, "success"},
        {BRISAL_BLANK_SERIAL, "blank card serial, reserved words, bad seed setting or a failure "
                              "inside the call (from an RF reader also: request not written)"},
        {BRISAL_BAD_ARGUMENT, "argument out of range; nothing sent"},
        {BRISAL_NOT_SUPPORTED, "the contact reader library cannot change a card's security code"},
        {BRISAL_NOT_DATA_CARD, "not a data card"},
        {BRISAL_BAD_CHECKSUM, "key record checksum wrong (damaged record or another site's key)"},
        // Zarvel's statuses.
        {ZARVEL_FRAME_FAILURE, zarvel_status_text(ZARVEL_FRAME_FAILURE)},
        {ZARVEL_STATUS_WRONG_PASSWORD, "password refused"},
        {0x07, "reader status with no known meaning"},
        // The contact reader library's statuses.
        {MWIC_E_PSC_REFUSED, mwic_status_text(MWIC_E_PSC_REFUSED)},
        {MWIC_E_LOCKED, "card locked after three wrong security codes"},
        {-4, "not a status of the contact reader library"},
    };
    for (const auto& c : cases) {
        const char* text = brisal_status_text(c.status);
        ASSERT_NE(text, nullptr) << c.status;
        EXPECT_STREQ(text, c.text) << c.status;
    }
}
