/*
 * Turns script text into Step values line by line, checking each line so that faults show up
 * before anything is sent, and supplies the two text transforms main applies when a step runs:
 * placeholder substitution and raw-byte unescaping. parse_script picks the step kind from the
 * first word. Counts go through to_count, expect pairs through expected_fields, and send texts and
 * expect values through check_placeholders. check_placeholders accepts exactly the names
 * substitute replaces, since both rely on date_offset. Every fault is a std::runtime_error whose
 * message starts with the line number.
 */
#include "script.h"

#include <optional>
#include <sstream>
#include <stdexcept>

namespace pmssim {

namespace {

// Only blanks are skipped, not tabs.
std::string rest_of(const std::string& line, std::size_t from) {
    while (from < line.size() && line[from] == ' ')
        ++from;
    return from < line.size() ? line.substr(from) : std::string();
}

// The whole string must be a non-negative number: "5ms", "-1" and "" are all refused with the same
// message; stol's exception for text that is not a number is caught so that the message names the
// line.
long to_count(const std::string& s, int line) {
    try {
        std::size_t used = 0;
        const long v = std::stol(s, &used);
        if (used == s.size() && v >= 0) return v;
    } catch (const std::exception&) {
    }
    throw std::runtime_error(std::to_string(line) + ": expected a number, found \"" + s + "\"");
}

[[noreturn]] void bad_line(int line, const std::string& reason) {
    throw std::runtime_error(std::to_string(line) + ": " + reason);
}

// The day offset of a placeholder "DATE+N" or "DATE-N" (N up to 4 digits).
std::optional<int> date_offset(const std::string& name) {
    // Lengths 6 to 9 allow one to four digits after "DATE+" or "DATE-": "DATE-31" gives −31, while
    // "DATE+" and "DATE+12345" are refused.
    if (name.size() < 6 || name.size() > 9 || name.compare(0, 4, "DATE") != 0) return std::nullopt;
    if (name[4] != '+' && name[4] != '-') return std::nullopt;
    int days = 0;
    for (std::size_t i = 5; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return std::nullopt;
        days = days * 10 + (name[i] - '0');
    }
    return name[4] == '-' ? -days : days;
}

bool known_placeholder(const std::string& name) {
    return name == "DA" || name == "TI" || date_offset(name).has_value();
}

// Refuses a {NAME} in `text` that substitute() would not replace.
void check_placeholders(const std::string& text, int line) {
    for (std::size_t open = text.find('{'); open != std::string::npos;
         open = text.find('{', open + 1)) {
        const std::size_t close = text.find('}', open);
        // An unclosed '{' ends the check. substitute stops at the same place, so nothing after it
        // would be replaced either.
        if (close == std::string::npos) return;
        const std::string name = text.substr(open + 1, close - open - 1);
        if (!known_placeholder(name))
            bad_line(line,
                     "unknown placeholder {" + name + "} (known: {DA}, {TI}, {DATE+N}, {DATE-N})");
    }
}

// The ID=VALUE pairs of an expect step; a value in double quotes may hold
// blanks (CT="Duplicate key for room 206").
std::vector<std::pair<std::string, std::string>> expected_fields(const std::string& text,
                                                                 int line) {
    std::vector<std::pair<std::string, std::string>> fields;
    std::size_t i = 0;
    while (true) {
        while (i < text.size() && text[i] == ' ')
            ++i;
        if (i >= text.size()) return fields;
        const std::size_t start = i;
        // A token runs up to a blank or a double quote; a quoted part is appended without its
        // quotes, so CT="Duplicate key" becomes the pair text "CT=Duplicate key".
        while (i < text.size() && text[i] != ' ' && text[i] != '"')
            ++i;
        std::string pair = text.substr(start, i - start);
        if (i < text.size() && text[i] == '"') {
            const std::size_t close = text.find('"', i + 1);
            if (close == std::string::npos)
                bad_line(line, "the quoted value in \"" + text.substr(start) + "\" has no end");
            pair += text.substr(i + 1, close - i - 1);
            i = close + 1;
            if (i < text.size() && text[i] != ' ')
                bad_line(line, "expected a blank after the quoted value of " + pair.substr(0, 2));
        }
        // The ID must be exactly two characters followed by '=': "CT" alone and "CTX=1" are
        // refused, while "CT=" gives an empty value.
        if (pair.size() < 3 || pair[2] != '=')
            bad_line(line, "expected ID=VALUE, found \"" + pair + "\"");
        fields.emplace_back(pair.substr(0, 2), pair.substr(3));
    }
}

} // namespace

std::vector<Step> parse_script(const std::string& text) {
    std::vector<Step> steps;
    std::istringstream in(text);
    std::string line;
    int no = 0;
    while (std::getline(in, line)) {
        ++no;
        // The trailing CR is removed so that scripts with CRLF line ends parse the same.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::size_t first = line.find_first_not_of(' ');
        if (first == std::string::npos || line[first] == '#') continue;
        line = line.substr(first);
        const std::size_t space = line.find(' ');
        const std::string word = line.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : rest_of(line, space);
        // The kind is overwritten below; the line number is kept for the failure messages in main.
        Step s{Step::Kind::start, {}, {}, {}, 0, no};
        if (word == "start") {
            s.kind = Step::Kind::start;
        } else if (word == "send") {
            s.kind = Step::Kind::send;
            s.text = rest;
        } else if (word == "raw") {
            s.kind = Step::Kind::raw;
            s.text = rest;
        } else if (word == "oversized") {
            s.kind = Step::Kind::oversized;
            s.count = to_count(rest, no);
            // Eight bytes is the framing and "KA|CT|" that oversized() in main builds around the
            // padding.
            if (s.count < 8)
                throw std::runtime_error(std::to_string(no) + ": oversized needs 8 or more bytes");
        } else if (word == "expect") {
            s.kind = Step::Kind::expect;
            const std::size_t gap = rest.find(' ');
            s.type = rest.substr(0, gap);
            // Pairs are parsed before the type is checked, so a bad pair is reported before a
            // missing type; "expect" alone leaves the type empty and fails the size check.
            if (gap != std::string::npos) s.fields = expected_fields(rest.substr(gap), no);
            for (const auto& field : s.fields)
                check_placeholders(field.second, no);
            if (s.type.size() != 2)
                throw std::runtime_error(std::to_string(no) + ": expect needs a record type");
        } else if (word == "quiet") {
            s.kind = Step::Kind::quiet;
            s.count = to_count(rest, no);
        } else if (word == "keepalive") {
            s.kind = Step::Kind::keepalive;
        } else if (word == "drop") {
            s.kind = Step::Kind::drop;
        } else if (word == "end") {
            s.kind = Step::Kind::end;
        } else if (word == "sleep") {
            s.kind = Step::Kind::sleep;
            s.count = to_count(rest, no);
        } else {
            throw std::runtime_error(std::to_string(no) + ": unknown step \"" + word + "\"");
        }
        // Raw text is not checked for placeholders because raw steps are never substituted.
        if ((s.kind == Step::Kind::send || s.kind == Step::Kind::raw) && s.text.empty())
            throw std::runtime_error(std::to_string(no) + ": " + word + " needs a record");
        if (s.kind == Step::Kind::send) check_placeholders(s.text, no);
        steps.push_back(std::move(s));
    }
    return steps;
}

// Unknown names are copied with their braces, and text after an unclosed '{' is appended as it is.
// With 2026-12-31, "GD{DATE+1}|" becomes "GD270101|".
std::string substitute(const std::string& text, const frontdesk::LocalTime& now) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t open = text.find('{', pos);
        if (open == std::string::npos) break;
        const std::size_t close = text.find('}', open);
        if (close == std::string::npos) break;
        out += text.substr(pos, open - pos);
        const std::string name = text.substr(open + 1, close - open - 1);
        if (name == "DA") {
            out += pmslink::date_field(now);
        } else if (name == "TI") {
            out += pmslink::time_field(now);
        } else if (const auto days = date_offset(name)) {
            out += pmslink::date_field({frontdesk::add_days(now.minute, *days), 0});
        } else {
            out += text.substr(open, close - open + 1);
        }
        pos = close + 1;
    }
    out += text.substr(pos);
    return out;
}

std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            if (text[i + 1] == '\\') {
                out += '\\';
                ++i;
                continue;
            }
            if (text[i + 1] == 'x' && i + 3 < text.size()) {
                // The two characters are read as base 16, so \x0A yields the byte 10.
                out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

} // namespace pmssim
