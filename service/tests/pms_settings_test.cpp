// The [pms] section of the configuration, checked whole: every fault names
// its file and line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pms/settings.h"

namespace {

using pmslink::ConfigError;
using pmslink::Settings;
namespace pms = keycardd::pms;

struct ConfigCase {
    const char* name;
    const char* toml;
    const char* error; // prefix after "keycardd.toml:"; nullptr: accepted
};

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
        toml::table root = toml::parse(std::string_view(c.toml), std::string_view("keycardd.toml"));
        try {
            Settings s = pms::read_settings(*root.get("pms"), "keycardd.toml", ".");
            EXPECT_EQ(c.error, nullptr) << c.name << ": accepted";
            if (!c.error) {
                EXPECT_EQ(s.checkout_hour, 11);
                EXPECT_EQ(s.hotel, "A1B2C3");
                ASSERT_EQ(s.encoders.size(), 1u);
                EXPECT_EQ(s.encoders[0].reader, "desk-a");
                EXPECT_EQ(s.encoders[0].where, "keycardd.toml:6");
            }
        } catch (const ConfigError& e) {
            ASSERT_NE(c.error, nullptr) << c.name << ": " << e.what();
            EXPECT_EQ(std::string(e.what()).rfind("keycardd.toml:", 0), 0u) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos)
                << c.name << ": " << e.what();
        }
    }
}

TEST(Config, EncodersMustNameAReaderThatTakesTheirCard) {
    toml::table root = toml::parse(
        std::string_view("[pms]\n[[pms.encoder]]\nkc=\"1\"\nreader=\"desk-z\"\ncard=\"em4150\"\n"),
        std::string_view("keycardd.toml"));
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

} // namespace
