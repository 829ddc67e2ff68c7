// Small helpers shared by the fuzz targets: a check that stops the run (so
// libFuzzer keeps the input as a finding), a reader that takes bytes from the
// front of the input, and exactly sized heap copies for the sanitizers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

// Aborts with the failed condition when an invariant does not hold.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

namespace fuzz {

// Takes bytes from the front of a fuzz input. Small numbers are read
// relative to '0' so that seed files stay readable: '0' is 0, '5' is 5, '/'
// is -1 as a signed value. Past the end every read gives 0.
class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t byte() {
        if (size_ == 0) return 0;
        --size_;
        return *data_++;
    }
    // A byte relative to '0', as an unsigned value 0 to 255.
    std::uint8_t small() { return static_cast<std::uint8_t>(byte() - '0'); }
    // A byte relative to '0', as a signed value -128 to 127.
    std::int8_t signed_small() { return static_cast<std::int8_t>(small()); }
    // Four raw bytes, most significant first.
    std::uint32_t word() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value = value << 8 | byte();
        return value;
    }
    // Up to n raw bytes.
    std::string_view take(std::size_t n) {
        n = n < size_ ? n : size_;
        const std::string_view taken(reinterpret_cast<const char*>(data_), n);
        data_ += n;
        size_ -= n;
        return taken;
    }
    std::string_view rest() { return take(size_); }
    std::size_t left() const { return size_; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
};

// A heap copy of text with a NUL after it and not one byte more, so that a
// read past the terminator is caught by AddressSanitizer.
inline std::unique_ptr<char[]> c_string(std::string_view text) {
    auto copy = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(copy.get(), text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

// A heap buffer of exactly n bytes, each set to fill (n may be 0: the pointer
// is still valid and any access through it is caught).
inline std::unique_ptr<std::uint8_t[]> filled(std::size_t n, std::uint8_t fill) {
    auto buffer = std::make_unique<std::uint8_t[]>(n);
    std::memset(buffer.get(), fill, n);
    return buffer;
}

} // namespace fuzz
