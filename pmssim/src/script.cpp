#include "script.h"

#include <sstream>
#include <stdexcept>

namespace pmssim {

namespace {

std::string rest_of(const std::string& line, std::size_t from) {
    while (from < line.size() && line[from] == ' ')
        ++from;
    return from < line.size() ? line.substr(from) : std::string();
}

long to_count(const std::string& s, int line) {
    try {
        std::size_t used = 0;
        const long v = std::stol(s, &used);
        if (used == s.size() && v >= 0) return v;
    } catch (const std::exception&) {
    }
    throw std::runtime_error(std::to_string(line) + ": expected a number, found \"" + s + "\"");
}

} // namespace

std::vector<Step> parse_script(const std::string& text) {
    std::vector<Step> steps;
    std::istringstream in(text);
    std::string line;
    int no = 0;
    while (std::getline(in, line)) {
        ++no;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::size_t first = line.find_first_not_of(' ');
        if (first == std::string::npos || line[first] == '#') continue;
        line = line.substr(first);
        const std::size_t space = line.find(' ');
        const std::string word = line.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : rest_of(line, space);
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
            if (s.count < 8)
                throw std::runtime_error(std::to_string(no) + ": oversized needs 8 or more bytes");
        } else if (word == "expect") {
            s.kind = Step::Kind::expect;
            std::istringstream words(rest);
            words >> s.type;
            std::string pair;
            while (words >> pair) {
                const std::size_t eq = pair.find('=');
                if (eq != 2)
                    throw std::runtime_error(std::to_string(no) + ": expected ID=VALUE, found \"" +
                                             pair + "\"");
                s.fields.emplace_back(pair.substr(0, 2), pair.substr(3));
            }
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
        if ((s.kind == Step::Kind::send || s.kind == Step::Kind::raw) && s.text.empty())
            throw std::runtime_error(std::to_string(no) + ": " + word + " needs a record");
        steps.push_back(std::move(s));
    }
    return steps;
}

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
        } else if (name.rfind("DATE+", 0) == 0) {
            out += pmslink::date_field(
                {frontdesk::add_days(now.minute, std::stoi(name.substr(5))), 0});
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
