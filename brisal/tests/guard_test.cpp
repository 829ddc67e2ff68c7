// Brisal against a contact reader library that raises instead of returning:
// every contact export returns BRISAL_CALL_FAILED and nothing crosses into
// the caller.
#include <gtest/gtest.h>

#include <array>

#include "brisal.h"

namespace {

TEST(Guard, ExceptionsFromBelowBecomeCallFailed) {
    constexpr int32_t kDevice = 1;
    std::array<uint8_t, 24> record{};
    std::array<uint8_t, 8 * 4> records{};
    uint8_t header[17] = {0, 3};
    int32_t count = 4, first = 0;
    struct Case {
        const char* name;
        int32_t result;
    };
    const Case cases[] = {
        {"rdkey_4442", rdkey_4442(kDevice, record.data())},
        {"wrkey_4442", wrkey_4442(kDevice, record.data())},
        {"wrdata_c64", wrdata_c64(kDevice, header)},
        {"rdrec_c64", rdrec_c64(kDevice, records.data(), &count, &first, header)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, BRISAL_CALL_FAILED) << c.name;
    EXPECT_EQ(count, 0);
}

} // namespace
