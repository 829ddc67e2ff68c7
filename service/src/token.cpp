/*
 * Creates or reads the access token file and checks Authorization headers against the token.
 * load_or_create_token first makes a fresh random token and tries to create the file with it. When
 * the file is not created, it reads the one trimmed word already stored there. bearer_matches
 * checks the scheme without regard to case and compares the rest with constant_time_equal.
 */
#include "token.h"

#include <array>
#include <fstream>
#include <sstream>

#include "platform/system.h"

namespace keycardd {

namespace {

std::string random_token() {
    // Two hex digits per byte, so kTokenLength / 2 bytes give exactly kTokenLength characters.
    std::array<unsigned char, kTokenLength / 2> bytes{};
    try {
        platform::random_bytes(bytes);
    } catch (const std::runtime_error& e) {
        throw TokenError(std::string("for a token: ") + e.what());
    }
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        // The high nibble comes first, then the low one: the byte 0x3c becomes "3c".
        token += digits[b >> 4];
        token += digits[b & 15];
    }
    // The raw bytes are zeroed so they do not linger in memory after the hex form is built.
    bytes.fill(0);
    return token;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    // Text that is all blanks yields an empty string; the caller refuses that as an empty file.
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

} // namespace

std::string load_or_create_token(const std::filesystem::path& path) {
    // The token is made before knowing whether the file exists. It is returned only when
    // create_private_file reports it wrote the file.
    const std::string token = random_token();
    try {
        if (platform::create_private_file(path, token + "\n")) return token;
    } catch (const std::runtime_error& e) {
        throw TokenError(std::string("token file: ") + e.what());
    }
    std::ifstream in(path);
    if (!in) throw TokenError("cannot read the token file " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    std::string kept = trimmed(text.str());
    if (kept.empty()) throw TokenError("the token file " + path.string() + " is empty");
    // A blank inside the trimmed text means more than one word.
    if (kept.find_first_of(" \t\r\n") != std::string::npos)
        throw TokenError("the token file " + path.string() + " holds more than one word");
    return kept;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // Every byte of the longer text is visited whatever the contents.
    const std::size_t n = a.size() > b.size() ? a.size() : b.size();
    // A length mismatch alone already makes diff non-zero. The shorter text is padded with zeros,
    // and each byte pair is still XORed. For example, "abc" and "abd" give 'c' ^ 'd' = 7, so the
    // result is false.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff = static_cast<unsigned char>(diff | (x ^ y));
    }
    return diff == 0;
}

bool bearer_matches(std::string_view authorization, std::string_view token) {
    constexpr std::string_view scheme = "Bearer ";
    // A header shorter than "Bearer " fails, and so does an empty token; otherwise an empty
    // credential would match it.
    if (authorization.size() < scheme.size() || token.empty()) return false;
    // The scheme name is case-insensitive.
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(authorization[i])) !=
            std::tolower(static_cast<unsigned char>(scheme[i])))
            return false;
    // Everything after the seven-character scheme must be the token exactly, with no trimming.
    return constant_time_equal(authorization.substr(scheme.size()), token);
}

} // namespace keycardd
