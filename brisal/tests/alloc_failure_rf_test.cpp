// With the heap failing, the RF key calls work as ever: neither Brisal nor
// Zarvel needs the heap for them, so nothing can be raised.
#include "failing_alloc.h"
#include "rf_fixture.h"

namespace {

using kit::testing::FailingAllocations;

TEST_F(RfKeyTest, KeyCallsNeedNoHeap) {
    insert_em4150();
    Record written = sample();
    Record read{};
    FailingAllocations failing;
    EXPECT_EQ(wrkey_4150(handle_, written.data()), 0);
    EXPECT_EQ(rdkey_4150(handle_, read.data()), 0);
    EXPECT_EQ(read, written);
    EXPECT_EQ(failing.refused(), 0u);
}

} // namespace
