// Virtual contact cards for the key-card library's tests: card images made
// with the mwic-card tool in a scratch folder, opened through mwic_32.
#pragma once

#include <dlfcn.h>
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
#include "mwic_32.h"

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

    // A factory SLE4442 image, issued for this installation through the
    // export on the card image backend (its security code then matches its
    // serial under the seeds). A blank serial cannot be issued: that card
    // keeps the factory code.
    void new_sle4442(const std::string& serial_hex) {
        tool("new-sle4442 --force --serial " + serial_hex + " " + card_.string());
        if (serial_hex == "00000000" || serial_hex == "FFFFFFFF") return;
        const char* reader = std::getenv("MWIC_READER");
        const std::string chosen = reader != nullptr ? reader : "";
        unsetenv("MWIC_READER");
        const int32_t device = open_contact_reader();
        EXPECT_GT(device, 0);
        EXPECT_EQ(brisal_issue_4442(device), 0) << serial_hex;
        ic_exit(device);
        if (reader != nullptr) setenv("MWIC_READER", chosen.c_str(), 1);
    }
    // mwic_32's auto_init, taken by its symbol version: a test that links
    // Zarvel as well has Zarvel's under the plain name.
    static int32_t open_contact_reader() {
        using Open = int32_t(KIT_CALL*)(int32_t, int32_t);
        const auto open =
            reinterpret_cast<Open>(dlvsym(RTLD_DEFAULT, "auto_init", MWIC_32_SYMBOL_VERSION));
        return open != nullptr ? open(0, 9600) : -1;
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
