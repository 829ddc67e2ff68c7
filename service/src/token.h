// The service's access token: one random secret in a file only its owner can
// read. Clients send it as "Authorization: Bearer TOKEN". It is never logged.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace keycardd {

/// Token file faults (unreadable, empty, cannot be created).
class TokenError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// Characters of a new token: 32 random bytes as 64 hexadecimal digits.
inline constexpr std::size_t kTokenLength = 64;

/// Reads the token from `path` (surrounding blanks and line ends ignored). When
/// the file is missing it is created with a new random token, readable only
/// by the service and administrators (mode 0600 and missing parent folders
/// 0700 on POSIX; Administrators, SYSTEM and its owner on Windows). Throws
/// TokenError.
std::string load_or_create_token(const std::filesystem::path& path);

/// Compares two texts in time that depends only on their lengths, not on
/// where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

/// True when `authorization` (the header's value) is "Bearer " and `token`.
bool bearer_matches(std::string_view authorization, std::string_view token);

} // namespace keycardd
