// No exception leaves the library: with every allocation failing, each
// export that needs memory returns MWIC_E_INTERNAL instead of throwing into
// its C caller. The global operator new of this program replaces the
// library's too; operator delete is replaced with it, so that a sanitizer's
// own pair is never mixed with this one.
// GCC sees free() in a function named operator delete and warns of a
// mismatch; here the pair is malloc and free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "contact_fixture.h"

namespace {
std::atomic<bool> g_fail_allocations{false};
}

void* operator new(std::size_t size) {
    if (g_fail_allocations) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

class FailingAllocations {
  public:
    FailingAllocations() { g_fail_allocations = true; }
    ~FailingAllocations() { g_fail_allocations = false; }
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;
};

using AllocationFailure = ContactCard;

TEST_F(AllocationFailure, EveryExportReturnsItsStatus) {
    put_image(at24c64_image());
    const int handle = open();
    unsigned char buffer[8] = {};
    unsetenv("MWIC_READER");
    // The results are checked once allocations work again: the checks
    // themselves need memory.
    std::int32_t image_open = 0, pcsc_open = 0, read = 0, write = 0;
    {
        FailingAllocations failing;
        image_open = mwic().auto_init(0, 9600);
    }
    setenv("MWIC_READER", "pcsc", 1);
    {
        FailingAllocations failing;
        pcsc_open = mwic().auto_init(0, 9600);
    }
    unsetenv("MWIC_READER");
    // A changed image must be parsed again, which needs memory.
    Bytes memory(8192, 0x11);
    put_image(at24c64_image(memory));
    {
        FailingAllocations failing;
        read = mwic().srd_24c64(handle, 0, 8, buffer);
        write = mwic().swr_24c64(handle, 0, 8, buffer);
    }
    EXPECT_EQ(image_open, MWIC_E_INTERNAL);
    // Without pcscd the PC/SC open fails before it needs memory.
    EXPECT_TRUE(pcsc_open == MWIC_E_INTERNAL || pcsc_open == MWIC_E_NO_READER) << pcsc_open;
    EXPECT_EQ(read, MWIC_E_INTERNAL);
    EXPECT_EQ(write, MWIC_E_INTERNAL);
    // Memory again: the same handle works and sees the new card.
    EXPECT_EQ(mwic().srd_24c64(handle, 0, 8, buffer), MWIC_OK);
    EXPECT_EQ(buffer[0], 0x11);
}

} // namespace
