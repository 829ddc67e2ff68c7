// JSON bodies read strictly, so that no request means two things: one value
// and nothing after it, each member once, no NUL, and every number within
// the range of a 64-bit integer.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace keycardd::http {

/// A body refused by parse_strict_json; what() is one sentence for the
/// caller, naming the member at fault where there is one.
class JsonError : public std::runtime_error {
  public:
    JsonError(const std::string& sentence, std::string member)
        : std::runtime_error(sentence), member_(std::move(member)) {}
    /// The member at fault as a path ("key.room", "rooms[2]"), or "" for the
    /// body as a whole.
    const std::string& member() const { return member_; }

  private:
    std::string member_;
};

/// The deepest nesting of objects and arrays accepted.
inline constexpr std::size_t kMaxJsonDepth = 32;

/// Parses `text` as one JSON value. Throws JsonError when it is not JSON,
/// when bytes other than white space follow the value, when it holds a NUL
/// byte (raw, or as \u0000 in a string), when an object names a member twice
/// (at any depth), when a number lies outside the range of 64-bit integers
/// (1e999, 18446744073709551616, -9223372036854775809, 1e30), or when it
/// nests deeper than kMaxJsonDepth.
nlohmann::json parse_strict_json(std::string_view text);

} // namespace keycardd::http
