// The hotel's room numbers: a rooms file, or the floor-and-room rule.
#include <fstream>
#include <sstream>

#include "frontdesk_model.h"

namespace frontdesk {
namespace {

// An empty text is not a number.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Digits are assumed and there is no overflow guard; callers check all_digits and cap the length
// first.
int number(std::string_view s) {
    int v = 0;
    for (char c : s)
        v = v * 10 + (c - '0');
    return v;
}

// A trailing '\r' is stripped too, so CRLF files work; at the front only blanks are removed.
std::string trim(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    return std::string(s);
}

} // namespace

Place place_of(const Key& key) noexcept {
    return Place{key.area, key.floor, key.room};
}

// Each line is "NUMBER,area,floor,room". Blank lines and '#' lines are skipped. Every error starts
// with "name:line: " and throws, so a bad line loses the whole file.
RoomMap RoomMap::from_text(std::string_view text, const std::string& name) {
    RoomMap map;
    map.from_file_ = true;
    std::istringstream in{std::string(text)};
    std::string line;
    int line_no = 0;
    while (std::getline(in, line)) {
        ++line_no;
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        const std::string where = name + ":" + std::to_string(line_no) + ": ";
        std::vector<std::string> cells;
        std::stringstream row(line);
        std::string cell;
        while (std::getline(row, cell, ','))
            cells.push_back(trim(cell));
        if (cells.size() != 4)
            throw RoomsError(where + "expected \"NUMBER,area,floor,room\", found \"" + line + "\"");
        if (cells[0].empty() || cells[0].find('|') != std::string::npos)
            throw RoomsError(where + "the room number is empty or holds '|'");
        int v[3];
        static const char* names[] = {"area", "floor", "room"};
        for (int i = 0; i < 3; ++i) {
            // The length cap runs before number(), so no value overflows. "0255" is refused by its
            // length even though its value is 255.
            if (!all_digits(cells[i + 1]) || cells[i + 1].size() > 3 || number(cells[i + 1]) > 255)
                throw RoomsError(where + names[i] + " \"" + cells[i + 1] +
                                 "\" is not a number from 0 to 255");
            v[i] = number(cells[i + 1]);
        }
        // Duplicate room numbers are refused, but duplicate places are not; room_number then
        // returns the first one listed.
        if (map.find(cells[0])) throw RoomsError(where + "room " + cells[0] + " is listed twice");
        map.rooms_.emplace_back(cells[0], Place{v[0], v[1], v[2]});
    }
    return map;
}

RoomMap RoomMap::from_file(const std::string& path) {
    // The file is read in binary mode, so '\r' is kept and then removed by trim.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw RoomsError(path + ": cannot read the rooms file");
    std::ostringstream text;
    text << in.rdbuf();
    return from_text(text.str(), path);
}

std::optional<Place> RoomMap::find(std::string_view number_text) const {
    if (from_file_) {
        for (const auto& [rn, place] : rooms_)
            if (rn == number_text) return place;
        return std::nullopt;
    }
    // Without a file the rule is area 1, floor n / 100 and room n % 100. "1205" gives floor 12
    // room 5. "1200" (room 0) and "25600" (floor 256) are refused.
    if (!all_digits(number_text) || number_text.size() > 5) return std::nullopt;
    const int n = number(number_text);
    if (n / 100 > 255 || n % 100 == 0) return std::nullopt;
    return Place{1, n / 100, n % 100};
}

std::optional<std::string> RoomMap::room_number(const Place& place) const {
    if (from_file_) {
        for (const auto& [rn, p] : rooms_)
            if (p == place) return rn;
        return std::nullopt;
    }
    // This is the inverse of the rule for area 1 and rooms 1–99. Place{1, 12, 5} gives "1205", and
    // floor 0 gives the bare room number, for example "5".
    if (place.area != 1 || place.floor < 0 || place.floor > 255 || place.room < 1 ||
        place.room > 99)
        return std::nullopt;
    return std::to_string(place.floor * 100 + place.room);
}

} // namespace frontdesk
