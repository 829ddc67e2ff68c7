/*
 * Replaces every global operator new and delete with versions backed by malloc, aligned_alloc and
 * free, so that a FailingAllocations scope can make allocations on its own thread fail. Each
 * throwing form passes through allocate or allocate_aligned, which ask refuse first; the nothrow
 * forms wrap the same calls and turn the exception into null. A scope raises a per-thread depth
 * counter when built and lowers it when destroyed, and it reads a per-thread tally of refusals
 * against the value it saw at its start.
 */
#include "failing_alloc.h"

#include <cstdlib>
#include <new>

namespace {

// Depth of live FailingAllocations scopes on this thread. It is a count, not a flag, so with
// nested scopes allocations keep failing until the outermost one is destroyed.
thread_local int t_failing = 0;
// Running total of refusals on this thread, never reset; each scope measures its own share by
// difference.
thread_local std::size_t t_refused = 0;

// Whether this allocation is to fail (and counts it).
bool refuse() noexcept {
    if (t_failing == 0) return false;
    ++t_refused;
    return true;
}

void* allocate(std::size_t size) {
    if (refuse()) throw std::bad_alloc();
    // A zero-byte request still asks malloc for one byte, since malloc(0) may return null, which
    // would read as failure here.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
    if (refuse()) throw std::bad_alloc();
    const auto a = static_cast<std::size_t>(align);
    // aligned_alloc wants the size to be a multiple of the alignment, so the size is rounded up:
    // 40 bytes at alignment 32 becomes 64.
    const std::size_t rounded = ((size == 0 ? 1 : size) + a - 1) / a * a;
    if (void* p = std::aligned_alloc(a, rounded)) return p;
    throw std::bad_alloc();
}

} // namespace

namespace kit::testing {

FailingAllocations::FailingAllocations() : refused_before_(t_refused) {
    ++t_failing;
}

FailingAllocations::~FailingAllocations() {
    --t_failing;
}

std::size_t FailingAllocations::refused() const {
    return t_refused - refused_before_;
}

} // namespace kit::testing

// The replacements: every throwing form goes through allocate(), every
// nothrow form returns null where it would have thrown.
void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t align) {
    return allocate_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
    return allocate_aligned(size, align);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    try {
        return allocate_aligned(size, align);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    try {
        return allocate_aligned(size, align);
    } catch (...) {
        return nullptr;
    }
}

void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}
