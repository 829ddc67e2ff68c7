// Reads the golden table of typed keys and their record bytes
// (keycardkit/tests/golden_keys.txt) for the C and C++ tests.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace golden {

// Parses the golden key table, a whitespace-separated text file, into Row values for the C and C++
// tests. load reads it line by line. It skips blank lines and lines starting with '#'. A line
// whose first word is crc8_seed sets the table's seed. Any other line becomes a Row: its words are
// read in the order the fields are declared, and its two date-times, two times of day and 48 hex
// digits are then converted by date_time, time_of_day and stoi. A malformed row, or a file without
// a seed or without rows, throws std::runtime_error.
struct DateTime {
    int year, month, day, hour, minute;
};
struct Time {
    int hour, minute;
};

struct Row {
    std::string name;
    int card_type;
    std::string hotel;
    int area, floor, room, card_serial, floor_count;
    DateTime valid_from, valid_to;
    Time time_from, time_to;
    std::array<std::uint8_t, 24> record;
};

struct Table {
    std::string crc8_seed; ///< as written, for BRISAL_CRC8_SEED
    std::vector<Row> rows;
};

inline DateTime date_time(const std::string& text) {
    DateTime v{};
    // The widths take "2026-12-14T12:00" as 2026, 12, 14, 12 and 0. Only the count of converted
    // fields is checked, so out-of-range values and trailing text get through.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d", &v.year, &v.month, &v.day, &v.hour,
                    &v.minute) != 5)
        throw std::runtime_error("golden table: bad date-time " + text);
    return v;
}

inline Time time_of_day(const std::string& text) {
    Time v{};
    if (std::sscanf(text.c_str(), "%2d:%2d", &v.hour, &v.minute) != 2)
        throw std::runtime_error("golden table: bad time " + text);
    return v;
}

inline Table load(const std::string& path) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error("golden table: cannot open " + path);
    Table table;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        std::string first;
        in >> first;
        if (first == "crc8_seed") {
            in >> table.crc8_seed;
            continue;
        }
        Row row;
        row.name = first;
        std::string from, to, tfrom, tto, hex;
        in >> row.card_type >> row.hotel >> row.area >> row.floor >> row.room >> row.card_serial >>
            row.floor_count >> from >> to >> tfrom >> tto >> hex;
        // !in catches a missing or non-numeric field anywhere in the row, and 48 hex digits are
        // exactly the 24 record bytes.
        if (!in || hex.size() != 48) throw std::runtime_error("golden table: bad row " + line);
        row.valid_from = date_time(from);
        row.valid_to = date_time(to);
        row.time_from = time_of_day(tfrom);
        row.time_to = time_of_day(tto);
        for (std::size_t i = 0; i < 24; ++i)
            row.record[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
        table.rows.push_back(row);
    }
    // A table needs both parts: the tests set the seed in the environment before packing, and they
    // iterate over the rows.
    if (table.crc8_seed.empty() || table.rows.empty())
        throw std::runtime_error("golden table: no seed or no rows in " + path);
    return table;
}

} // namespace golden
