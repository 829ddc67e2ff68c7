// A fresh folder per test with the card image that MWIC_CARD names, and
// helpers that write images in the documented format.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mwic_api.h"

using Bytes = std::vector<std::uint8_t>;

// Upper-case hex with two digits per byte and no separators, e.g. {0x0A, 0xFF} gives "0AFF".
inline std::string hex(const Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const auto b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// 256 bytes of FF with A2 13 10 91 at 0-3 and the serial copied to 28 on.
inline Bytes blank_sle4442(const Bytes& serial = {0x11, 0x22, 0x33, 0x44}) {
    Bytes memory(256, 0xFF);
    const Bytes atr{0xA2, 0x13, 0x10, 0x91};
    std::copy(atr.begin(), atr.end(), memory.begin());
    std::copy(serial.begin(), serial.end(), memory.begin() + 28);
    return memory;
}

// One 16-byte hex string per line, so 256 bytes give 16 lines and 8192 give 512. The memory size
// is expected to be a multiple of 16.
inline nlohmann::json memory_lines(const Bytes& memory) {
    nlohmann::json lines = nlohmann::json::array();
    for (std::size_t at = 0; at < memory.size(); at += 16) {
        lines.push_back(hex(Bytes(memory.begin() + at, memory.begin() + at + 16)));
    }
    return lines;
}

// counter, psc and protection are written as given without checks, which lets tests build invalid
// images such as counter 9. protection defaults to 32 '0' characters.
inline std::string sle4442_image(const Bytes& memory, int counter = 7,
                                 const std::string& psc = "123456",
                                 const std::string& protection = std::string(32, '0')) {
    nlohmann::json json{
        {"version", 1}, {"type", "SLE4442"},        {"error_counter", counter},
        {"psc", psc},   {"protection", protection}, {"memory", memory_lines(memory)}};
    return json.dump(2);
}

inline std::string at24c64_image(const Bytes& memory = Bytes(8192, 0xFF)) {
    nlohmann::json json{{"version", 1}, {"type", "AT24C64"}, {"memory", memory_lines(memory)}};
    return json.dump(2);
}

inline const Bytes kPsc{0x12, 0x34, 0x56};
inline const Bytes kWrongPsc{0x12, 0x34, 0x57};

class ContactCard : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string name = (std::filesystem::current_path() / "mwic-test-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in the buffer itself, so name then holds the created path.
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        folder_ = name;
        image_ = (folder_ / "card.json").string();
        setenv("MWIC_CARD", image_.c_str(), 1);
    }
    void TearDown() override {
        for (const int handle : open_)
            mwic().ic_exit(handle);
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing during teardown.
        std::filesystem::remove_all(folder_, ignored);
    }

    void put_image(const std::string& text) const {
        // trunc makes the text replace the whole file rather than overwrite its start.
        std::ofstream(image_, std::ios::binary | std::ios::trunc) << text;
    }
    std::string image_text() const {
        std::ifstream in(image_, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    nlohmann::json image_json() const { return nlohmann::json::parse(image_text()); }

    // Opens the reader; fails the test when it does not open.
    int open() {
        // A handle above 0 means success, and only those are recorded for closing in TearDown.
        const int handle = mwic().auto_init(0, 9600);
        EXPECT_GT(handle, 0);
        if (handle > 0) open_.push_back(handle);
        return handle;
    }
    void close(int handle) {
        EXPECT_EQ(mwic().ic_exit(handle), MWIC_OK);
        std::erase(open_, handle);
    }
    Bytes read4442(int handle, int offset, int length, int expected_status = MWIC_OK) const {
        // The buffer is pre-filled with 0xEE so bytes the call did not write stay visible.
        Bytes out(static_cast<std::size_t>(length), 0xEE);
        EXPECT_EQ(mwic().srd_4442(handle, offset, length, out.data()), expected_status);
        return out;
    }
    Bytes read24c64(int handle, int offset, int length, int expected_status = MWIC_OK) const {
        Bytes out(static_cast<std::size_t>(length), 0xEE);
        EXPECT_EQ(mwic().srd_24c64(handle, offset, length, out.data()), expected_status);
        return out;
    }

    std::filesystem::path folder_;
    std::string image_;
    std::vector<int> open_;
};
