// The reader's tag commands as tables: each family module lists its commands
// with the form of their payload and a handler that drives the tag model.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "rfsim_status.h"
#include "rfsim_tags.h"

namespace rfsim::detail {

// The payload's fields, in order: up to three numbers of fixed width (hex
// digits, most significant first), then a byte string.
inline constexpr int kAnyBytes = -1;
struct PayloadForm {
    std::array<std::uint8_t, 3> digits{}; // widths of the number fields; 0 ends the list
    int bytes = 0;                        // exact byte count, or kAnyBytes
};

// A payload taken apart by its form.
struct Args {
    std::vector<unsigned> numbers;
    std::vector<std::uint8_t> bytes;
};

using Handler = Reply (*)(Tag& tag, const Args& args);

struct TagCommand {
    std::uint16_t code;
    const char* name;
    PayloadForm form;
    Handler run;
};

// Splits a payload of upper-case hex digits by its form; nullopt when its
// length or characters do not fit.
std::optional<Args> parse_payload(const PayloadForm& form, std::string_view payload);

// Runs f on the tag when it is a T; else the reply is no_tag.
template <class T, class F> Reply on(Tag& tag, F&& f) {
    if (auto* t = std::get_if<T>(&tag)) return f(*t);
    return {ZARVEL_STATUS_NO_TAG, {}};
}

// A status and the data read, or only the status when it is not ok.
inline Reply read_reply(std::uint8_t status, std::vector<std::uint8_t> data) {
    if (status != ZARVEL_OK) data.clear();
    return {status, std::move(data)};
}

template <std::size_t N>
std::array<std::uint8_t, N> first_bytes(const std::vector<std::uint8_t>& v, std::size_t from = 0) {
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i)
        out[i] = v.at(from + i);
    return out;
}

// The command tables of the families.
std::span<const TagCommand> em4100_commands();
std::span<const TagCommand> em4150_commands();
std::span<const TagCommand> t5557_commands();
std::span<const TagCommand> ibutton_commands(); // rdid_ib
std::span<const TagCommand> ds1991_commands();
std::span<const TagCommand> ds1992_commands();

} // namespace rfsim::detail
