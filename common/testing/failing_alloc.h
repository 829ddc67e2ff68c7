// Makes the heap fail on demand, for tests that check that a library's
// exports turn an allocation failure into their failure status instead of
// letting std::bad_alloc cross the C boundary.
//
// Linking this library into a test program replaces the global operator new
// and delete (every form) for the whole process, shared libraries included.
// Only the thread inside a FailingAllocations scope sees failures, so a
// simulator serving on another thread goes on working. Usage:
//
//     kit::testing::FailingAllocations failing;
//     EXPECT_EQ(opencomm("COM1:9600,N,8,1"), -1);
//     EXPECT_GT(failing.refused(), 0u); // the export did try to allocate
#pragma once

#include <cstddef>

namespace kit::testing {

class FailingAllocations {
  public:
    FailingAllocations();
    ~FailingAllocations();
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;

    // Allocations refused on this thread since this scope began.
    std::size_t refused() const;

  private:
    std::size_t refused_before_;
};

} // namespace kit::testing
