// The keycard command on a contact card in a PC/SC reader (pcscd, vpcd and
// the kit's virtual memory card; scripts/test-pcsc.sh starts them), run as a
// user runs it: a factory SLE4442 is issued, a key written and read back.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "memcard_control.h"

namespace {

struct Outcome {
    int status = -1;
    std::string out;
};

// Runs a shell command line; returns its exit status and standard output.
Outcome shell(const std::string& line) {
    Outcome result;
    if (FILE* p = popen(line.c_str(), "r")) {
        char buf[4096];
        std::size_t n = 0;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            result.out.append(buf, n);
        const int status = pclose(p);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return result;
}

Outcome keycard(const std::string& arguments) {
    return shell(std::string("MWIC_READER=") + memcard::kReaderChoice + " " + KEYCARD_PATH + " " +
                 arguments);
}

} // namespace

TEST(KeycardPcsc, IssueWriteAndReadAFactoryCard) {
    if (!memcard::available()) GTEST_SKIP() << "no virtual PC/SC card (scripts/test-pcsc.sh)";
    char pattern[] = "/tmp/keycard-pcsc-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    const std::string card = (dir / "card.json").string();
    unsetenv("BRISAL_CRC8_SEED");
    unsetenv("BRISAL_CRC16_SEED");
    // A factory card: code FF FF FF, a serial of its own.
    ASSERT_EQ(shell(std::string(MWIC_CARD_TOOL) + " new-sle4442 --serial 5A6B7C8D --psc FFFFFF " +
                    card + " >/dev/null")
                  .status,
              0);
    ASSERT_TRUE(memcard::insert(card));

    // Before it is issued, the installation's code does not open it.
    EXPECT_EQ(
        keycard("write-key --card sle4442 --room 7 --to \"98-12-14 12:00\" 2>/dev/null").status, 1);

    const Outcome issued = keycard("new-card --card sle4442 --json");
    ASSERT_EQ(issued.status, 0) << issued.out;
    EXPECT_EQ(nlohmann::json::parse(issued.out)["result"], 0);
    EXPECT_EQ(keycard("write-key --card sle4442 --room 7 --floor 3 --to \"98-12-14 12:00\"").status,
              0);
    const Outcome read = keycard("read-key --card sle4442 --json");
    ASSERT_EQ(read.status, 0) << read.out;
    EXPECT_NE(read.out.find("\"room\""), std::string::npos) << read.out;
    const auto fields = nlohmann::json::parse(read.out);
    EXPECT_EQ(fields.dump().find("\"7\"") != std::string::npos ||
                  fields.dump().find(":7") != std::string::npos,
              true)
        << read.out;
    const std::string dump = shell(std::string(MWIC_CARD_TOOL) + " dump " + card).out;
    EXPECT_NE(dump.find("error counter: 7"), std::string::npos) << dump;
    EXPECT_NE(dump.find("locked: no"), std::string::npos) << dump;

    // No card in the reader: exit status 3.
    ASSERT_TRUE(memcard::remove());
    EXPECT_EQ(keycard("read-key --card sle4442 2>/dev/null").status, 3);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
