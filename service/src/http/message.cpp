/*
 * Helpers for HTTP messages: case-insensitive header names, decoding a request target into a path
 * and query parameters, and status reason phrases. parse_target splits the target at the first
 * '?'. It percent-decodes the path with '+' kept as is, and each query pair with '+' read as a
 * space. One malformed escape anywhere refuses the whole target. Headers keeps its fields in
 * arrival order: get returns the first match, and set replaces every match.
 */
#include "message.h"

#include <algorithm>

namespace keycardd::http {

namespace {

// An ASCII-only lowering that does not depend on the C locale.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Returns -1 for a character that is not a hex digit, which decode treats as a malformed escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decodes `text`; '+' is a space when `plus_is_space`.
std::optional<std::string> decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // A '%' needs two characters after it. In "%4", or with a '%' at the very end, i + 2
            // reaches the end and the text is refused.
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // For example "%2F" gives hi 2 and lo 15, which is byte 47, '/'. The decoded byte may
            // be any value, including 0.
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

bool iequals(std::string_view a, std::string_view b) {
    // Sizes are compared first, because this form of std::equal reads b only as far as a's length.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

void Headers::add(std::string name, std::string value) {
    // add appends even when the name is already present; count() then reports how many fields
    // carry it.
    fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string_view name, std::string value) {
    // Removes every field with that name, in any letter case, then appends a single one, so the
    // field moves to the end.
    std::erase_if(fields_, [name](const auto& f) { return iequals(f.first, name); });
    fields_.emplace_back(std::string(name), std::move(value));
}

// Returns an empty string both for an absent field and for an empty value; has() tells the two
// apart.
std::string Headers::get(std::string_view name) const {
    for (const auto& [n, v] : fields_)
        if (iequals(n, name)) return v;
    return {};
}

bool Headers::has(std::string_view name) const {
    return count(name) != 0;
}

std::size_t Headers::count(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(
        fields_.begin(), fields_.end(), [name](const auto& f) { return iequals(f.first, name); }));
}

std::string Request::get_param_value(const std::string& name) const {
    const auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

std::optional<Target> parse_target(std::string_view target) {
    // Only origin-form targets that start with '/' are accepted.
    if (target.empty() || target.front() != '/') return std::nullopt;
    const auto question = target.find('?');
    const std::string_view raw_path = target.substr(0, question);
    Target out;
    auto path = decode(raw_path, false);
    // A decoded NUL in the path, as from "%00", refuses the target.
    if (!path || path->find('\0') != std::string::npos) return std::nullopt;
    out.path = std::move(*path);
    if (question == std::string_view::npos) return out;

    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // Empty pairs, as in "a=1&&b=2" or from a trailing '&', are skipped.
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        auto name = decode(pair.substr(0, eq), true);
        // A pair without '=' yields an empty value: "?x" gives x with value "".
        auto value =
            decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
        if (!name || !value) return std::nullopt;
        out.params.emplace(std::move(*name), std::move(*value));
    }
    return out;
}

// A status not listed here gets an empty phrase.
std::string_view reason_phrase(int status) {
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 417:
        return "Expectation Failed";
    case 421:
        return "Misdirected Request";
    case 422:
        return "Unprocessable Entity";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "";
    }
}

} // namespace keycardd::http
