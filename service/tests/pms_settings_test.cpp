// The [pms] section of the configuration, checked whole: every fault names
// its file and line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config.h"
#include "pms/module.h"
#include "pms/settings.h"

namespace {

using pmslink::ConfigError;
using pmslink::Settings;
namespace pms = keycardd::pms;

// One row of the table: the TOML text given to read_settings and, for a case that must fail, a
// piece of the expected message; only the case with a null error is expected to be accepted.
struct ConfigCase {
    const char* name;
    const char* toml;
    const char* error; // prefix after "keycardd.toml:"; nullptr: accepted
};

// Each case is parsed on its own. An accepted case must yield the values of the "full" text, and a
// refused one must throw a ConfigError whose message starts with the file name and contains the
// case's expected piece.
TEST(Config, Table) {
    const std::vector<ConfigCase> cases = {
        {"full", R"([pms]
host = "127.0.0.1"
port = 5010
checkout_time = "11:30"
hotel = "A1B2C3"
[[pms.encoder]]
kc = "1"
reader = "desk-a"
card = "em4150"
)",
         nullptr},
        {"unknown key", "[pms]\nport = 5010\nprot = 1\n", "3: unknown key pms.prot"},
        {"port as text", "[pms]\nport = \"5010\"\n", "2: pms.port must be an integer"},
        {"port out of range", "[pms]\nport = 70000\n", "2: pms.port must be an integer"},
        {"bad checkout", "[pms]\ncheckout_time = \"25:00\"\n", "2: pms.checkout_time"},
        {"bad hotel", "[pms]\nhotel = \"12345\"\n", "2: pms.hotel"},
        {"missing rooms file", "[pms]\nrooms = \"no-such-rooms.csv\"\n",
         "2: pms.rooms: ./no-such-rooms.csv: cannot read"},
        {"unknown card", "[pms]\n[[pms.encoder]]\nkc=\"1\"\nreader=\"desk-a\"\ncard=\"mifare\"\n",
         "5: pms.encoder.card \"mifare\""},
        {"duplicate kc",
         "[pms]\n[[pms.encoder]]\nkc=\"1\"\nreader=\"desk-a\"\ncard=\"em4150\"\n"
         "[[pms.encoder]]\nkc=\"1\"\nreader=\"desk-a\"\ncard=\"t5557\"\n",
         "7: key coder kc \"1\" listed twice"},
        {"encoder key missing", "[pms]\n[[pms.encoder]]\nkc=\"1\"\nreader=\"desk-a\"\n",
         "pms.encoder needs card"},
        {"no encoder", "[pms]\nport = 5010\n", "[pms] needs at least one"},
    };
    for (const auto& c : cases) {
        // The source name given to the parser is the "keycardd.toml" prefix that every expected
        // message and encoder position starts with. Every case has a [pms] table, so the get below
        // finds it.
        toml::table root = toml::parse(std::string_view(c.toml), std::string_view("keycardd.toml"));
        try {
            // The third argument is the folder that relative paths are resolved against: with ".",
            // rooms = "no-such-rooms.csv" is reported as "./no-such-rooms.csv".
            Settings s = pms::read_settings(*root.get("pms"), "keycardd.toml", ".");
            // Reached only when nothing was thrown, so a case that should have failed is reported
            // here by its name.
            EXPECT_EQ(c.error, nullptr) << c.name << ": accepted";
            if (!c.error) {
                // "11:30" in the full case is expected to give hour 11.
                EXPECT_EQ(s.checkout_hour, 11);
                EXPECT_EQ(s.hotel, "A1B2C3");
                ASSERT_EQ(s.encoders.size(), 1u);
                EXPECT_EQ(s.encoders[0].reader, "desk-a");
                EXPECT_EQ(s.encoders[0].where, "keycardd.toml:6");
            }
        } catch (const ConfigError& e) {
            ASSERT_NE(c.error, nullptr) << c.name << ": " << e.what();
            // rfind at position 0 tests only for a prefix, so a message must start with
            // "keycardd.toml:" and not merely contain it.
            EXPECT_EQ(std::string(e.what()).rfind("keycardd.toml:", 0), 0u) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos)
                << c.name << ": " << e.what();
        }
    }
}

// read_settings accepts an encoder whose reader is unknown. Only check_readers asks the callback,
// which returns nullopt for a usable reader and an error text otherwise.
TEST(Config, EncodersMustNameAReaderThatTakesTheirCard) {
    toml::table root = toml::parse(
        std::string_view("[pms]\n[[pms.encoder]]\nkc=\"1\"\nreader=\"desk-z\"\ncard=\"em4150\"\n"),
        std::string_view("keycardd.toml"));
    // Outside the try: this text must parse, so any throw here fails the test instead of passing
    // as the expected error.
    Settings s = pms::read_settings(*root.get("pms"), "keycardd.toml", ".");
    try {
        pms::check_readers(s, [](const std::string& reader, frontdesk::Card) {
            return reader == "desk-a" ? std::nullopt
                                      : std::optional<std::string>("no reader " + reader);
        });
        ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
        EXPECT_STREQ(e.what(), "keycardd.toml:2: key coder 1: no reader desk-z");
    }
}

// The service has one room map: pms.rooms names it when [rooms] does not, and
// two different files are refused.
TEST(Config, PmsRoomsAreTheServicesOneRoomMap) {
    // The folder name carries the run's random seed, so runs with different seeds get different
    // folders.
    const auto folder =
        std::filesystem::temp_directory_path() /
        ("keycardd-rooms-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::create_directories(folder);
    // Each ofstream is a temporary that is flushed and closed at the end of its statement, so both
    // files are complete before any parse. The two files give room 1205 different floors (7 and
    // 12), which tells apart which file was used.
    std::ofstream(folder / "rooms.csv") << "1205,3,7,9\n";
    std::ofstream(folder / "other.csv") << "1205,1,12,5\n";
    const std::string readers = "[[reader]]\nname = \"desk-a\"\nkind = \"rf\"\nport = \"COM1\"\n";
    const std::string pms = "[pms]\nrooms = \"rooms.csv\"\n[[pms.encoder]]\nkc = \"1\"\n"
                            "reader = \"desk-a\"\ncard = \"em4150\"\n";
    // The accepted key set includes the pms extension; without it the [pms] table would not be
    // part of the known keys.
    const auto keys = keycardd::config_keys({keycardd::pms_extension()});
    const auto file = folder / "keycardd.toml";

    const keycardd::Config by_pms = keycardd::parse_config(readers + pms, file, keys);
    ASSERT_TRUE(by_pms.rooms.find("1205"));
    EXPECT_EQ(by_pms.rooms.find("1205")->floor, 7);

    // [rooms] and pms.rooms naming the same file is accepted and gives the same map.
    const keycardd::Config same =
        keycardd::parse_config("[rooms]\nfile = \"rooms.csv\"\n" + readers + pms, file, keys);
    EXPECT_EQ(same.rooms.find("1205")->floor, 7);

    try {
        // Here [rooms] names other.csv while pms.rooms names rooms.csv, which must be refused.
        keycardd::parse_config("[rooms]\nfile = \"other.csv\"\n" + readers + pms, file, keys);
        ADD_FAILURE() << "two rooms files accepted";
    } catch (const keycardd::ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("name two rooms files"), std::string::npos)
            << e.what();
    }
    try {
        keycardd::parse_config("[rooms]\nfile = \"none.csv\"\n" + readers, file, keys);
        ADD_FAILURE() << "a missing rooms file accepted";
    } catch (const keycardd::ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("keycardd.toml:2: rooms.file: "), std::string::npos)
            << e.what();
    }
    std::filesystem::remove_all(folder);
}

} // namespace
