#include "token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace keycardd {

namespace {

std::string random_token() {
    std::array<unsigned char, kTokenLength / 2> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw TokenError(std::string("no random bytes for a token: ") + std::strerror(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += digits[b >> 4];
        token += digits[b & 15];
    }
    bytes.fill(0);
    return token;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

} // namespace

std::string load_or_create_token(const std::filesystem::path& path) {
    std::error_code ec;
    if (path.has_parent_path() && !std::filesystem::exists(path.parent_path(), ec)) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec)
            throw TokenError("cannot create the folder of the token file " + path.string() + ": " +
                             ec.message());
        ::chmod(path.parent_path().c_str(), 0700);
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const std::string token = random_token();
        const std::string line = token + "\n";
        const bool ok =
            ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
            ::fsync(fd) == 0;
        ::close(fd);
        if (!ok) {
            ::unlink(path.c_str());
            throw TokenError("cannot write the token file " + path.string());
        }
        return token;
    }
    if (errno != EEXIST)
        throw TokenError("cannot create the token file " + path.string() + ": " +
                         std::strerror(errno));
    std::ifstream in(path);
    if (!in) throw TokenError("cannot read the token file " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    std::string token = trimmed(text.str());
    if (token.empty()) throw TokenError("the token file " + path.string() + " is empty");
    if (token.find_first_of(" \t\r\n") != std::string::npos)
        throw TokenError("the token file " + path.string() + " holds more than one word");
    return token;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // Every byte of the longer text is visited whatever the contents.
    const std::size_t n = a.size() > b.size() ? a.size() : b.size();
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
    if (authorization.size() < scheme.size() || token.empty()) return false;
    // The scheme name is case-insensitive.
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(authorization[i])) !=
            std::tolower(static_cast<unsigned char>(scheme[i])))
            return false;
    return constant_time_equal(authorization.substr(scheme.size()), token);
}

} // namespace keycardd
