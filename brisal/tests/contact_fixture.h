// Virtual contact cards for the key-card library's tests: card images made
// with the mwic-card tool in a scratch folder, opened through mwic_32.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "brisal.h"
#include "seeds.h"
#include "unlock.h"

class ContactTest : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("BRISAL_CRC8_SEED");
        unsetenv("BRISAL_CRC16_SEED");
        char pattern[] = "/tmp/brisal-contact-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        card_ = dir_ / "card.json";
        setenv("MWIC_CARD", card_.c_str(), 1);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Runs the card tool; returns its standard output.
    static std::string tool(const std::string& arguments) {
        const std::string command = std::string(MWIC_CARD_TOOL) + " " + arguments + " 2>&1";
        std::string out;
        if (FILE* p = popen(command.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, p)) > 0)
                out.append(buf, n);
            EXPECT_EQ(pclose(p), 0) << command << "\n" << out;
        }
        return out;
    }

    // The security code this installation's seeds derive for `serial` (hex).
    static std::string psc_for(const std::string& serial_hex) {
        brisal::Serial serial{};
        for (int i = 0; i < 4; ++i)
            serial[static_cast<size_t>(i)] =
                static_cast<uint8_t>(std::stoul(serial_hex.substr(2 * i, 2), nullptr, 16));
        const auto pw = brisal::derive_password(serial, *brisal::current_seeds());
        char text[7];
        std::snprintf(text, sizeof text, "%02X%02X%02X", pw[0], pw[1], pw[2]);
        return text;
    }

    // A blank SLE4442 whose security code matches its serial under the seeds.
    void new_sle4442(const std::string& serial_hex) {
        tool("new-sle4442 --force --serial " + serial_hex + " --psc " + psc_for(serial_hex) + " " +
             card_.string());
    }
    void new_at24c64() { tool("new-at24c64 --force " + card_.string()); }
    void write_card(int offset, const std::string& hex) {
        tool("write " + card_.string() + " " + std::to_string(offset) + " " + hex);
    }
    std::string image() const {
        std::ifstream in(card_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::filesystem::path dir_;
    std::filesystem::path card_;
};
