// With the heap failing, every export returns a status instead of throwing
// into a C caller (the RF calls: alloc_failure_rf_test.cpp). The contact calls reach
// mwic_32, whose card image may need the heap: when an allocation was refused
// inside a call, its result must be a failure (negative: mwic_32's own
// status, or BRISAL_CALL_FAILED when something was raised), never success.
#include <array>

#include "contact_fixture.h"
#include "failing_alloc.h"
#include "mwic_32.h"

namespace {

using kit::testing::FailingAllocations;

struct ContactCase {
    const char* name;
    bool at24c64;
    int32_t (*call)(int32_t device);
    int32_t result; // with a sound heap, on the fresh card
};

const ContactCase kContactCases[] = {
    {"rdkey_4442", false,
     [](int32_t device) {
         std::array<uint8_t, 24> record{};
         return rdkey_4442(device, record.data());
     },
     BRISAL_BAD_CHECKSUM},
    {"wrkey_4442", false,
     [](int32_t device) {
         std::array<uint8_t, 24> record{};
         return wrkey_4442(device, record.data());
     },
     0},
    {"wrdata_c64", true,
     [](int32_t device) {
         uint8_t header[2] = {0, 3};
         return wrdata_c64(device, header);
     },
     0},
    {"rdrec_c64", true,
     [](int32_t device) {
         std::array<uint8_t, 8 * 4> records{};
         uint8_t header[17] = {};
         int32_t count = 4, first = 0;
         return rdrec_c64(device, records.data(), &count, &first, header);
     },
     0},
};

TEST_F(ContactTest, ContactCallsReportAFailedHeap) {
    for (const auto& c : kContactCases) {
        if (c.at24c64) {
            new_at24c64();
            write_card(32, "0A00");
        } else {
            new_sle4442("1A2B3C4D");
        }
        const int32_t device = auto_init(0, 9600);
        ASSERT_GT(device, 0) << c.name;
        int32_t result = 0;
        std::size_t refused = 0;
        // Only the call runs with the failing heap: nothing of the test's own.
        {
            FailingAllocations failing;
            result = c.call(device);
            refused = failing.refused();
        }
        if (refused > 0)
            EXPECT_LT(result, 0) << c.name << ": success reported though the heap failed";
        else
            EXPECT_EQ(result, c.result) << c.name;
        // The card and the reader are sound afterwards.
        EXPECT_EQ(c.call(device), c.result) << c.name;
        ic_exit(device);
    }
}

} // namespace
