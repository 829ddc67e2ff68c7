// keycardd's pure parts: the configuration, request checking, the token and
// the journal, each against tables of the faults they must name.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config.h"
#include "journal.h"
#include "key_request.h"
#include "token.h"

using namespace keycardd;
using nlohmann::json;

namespace {

// TempDir makes a fresh folder under /tmp when it is built and removes it, with everything inside,
// when it is destroyed. This way each test's token and journal files are gone even when an ASSERT
// returns from the test early.
class TempDir {
  public:
    TempDir() {
        // mkdtemp rewrites the trailing X's in place, so the pattern has to be a writable char
        // array and not a pointer to a string literal. It returns null when it fails, and that
        // becomes an exception here.
        char pattern[] = "/tmp/keycardd-unit-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary folder");
        path_ = pattern;
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// A complete, accepted configuration: one RF reader on a port and one contact reader without a
// port. The test of module keys appends a [pms] table to it, which is why it ends with a newline
// after the last key.
const char* const kGoodConfig = R"(listen = "127.0.0.1:8787"
token_file = "token"
journal = "/var/lib/keycardd/journal.sqlite"
card_wait_ms = 15000

[[reader]]
name = "desk-rf"
kind = "rf"
port = "COM1"

[[reader]]
name = "desk-contact"
kind = "contact"
)";

} // namespace

// The second argument is the configuration file's own path, and relative paths are resolved
// against its folder. So token_file "token" becomes /etc/keycardd/token, while the absolute
// journal path is kept as given. listen is split at the colon into host and port. With no TLS
// keys, tls() is false.
TEST(Config, TheSampleReadsAsWritten) {
    const Config c = parse_config(kGoodConfig, "/etc/keycardd/keycardd.toml");
    EXPECT_EQ(c.listen_host, "127.0.0.1");
    EXPECT_EQ(c.listen_port, 8787);
    EXPECT_EQ(c.token_file, "/etc/keycardd/token"); // relative to the file's folder
    EXPECT_EQ(c.journal, "/var/lib/keycardd/journal.sqlite");
    EXPECT_EQ(c.card_wait.count(), 15000);
    ASSERT_EQ(c.readers.size(), 2u);
    EXPECT_EQ(c.readers[0].name, "desk-rf");
    EXPECT_EQ(c.readers[0].port, "COM1");
    EXPECT_EQ(c.readers[1].kind, frontdesk::ReaderKind::contact);
    EXPECT_FALSE(c.tls());
}

TEST(Config, EveryFaultNamesItsLine) {
    const std::string reader = "[[reader]]\nname = \"a\"\nkind = \"rf\"\nport = \"COM1\"\n";
    struct Case {
        std::string text;
        std::string expected; // the start of the message after "k.toml:"
    };
    // A fault about a whole reader (a duplicate name, a port used twice, an RF reader with no
    // port, a second contact reader) is reported at its [[reader]] header line. A fault in one
    // value is reported at that value's line. The case with no reader at all has no line, and the
    // syntax case checks only "1: " because the rest of that sentence comes from toml++.
    const Case cases[] = {
        {"lisen = \"127.0.0.1:1\"\n" + reader, "1: unknown key 'lisen'"},
        {"card_wait_ms = \"15\"\n" + reader, "1: card_wait_ms must be an integer, not a string"},
        {"card_wait_ms = -1\n" + reader, "1: card_wait_ms must lie in 0 to 600000"},
        {"listen = \"127.0.0.1\"\n" + reader, "1: listen must be \"address:port\""},
        {"listen = \"127.0.0.1:99999\"\n" + reader, "1: the listen port must lie in 0 to 65535"},
        {"listen = \"0.0.0.0:8787\"\n" + reader, "1: listening on 0.0.0.0 needs TLS"},
        {"tls_key = \"k.pem\"\n" + reader, "1: tls_certificate and tls_key go together"},
        {reader + "[[reader]]\nname = \"a\"\nkind = \"rf\"\nport = \"COM2\"\n",
         "5: duplicate reader name \"a\""},
        {reader + "[[reader]]\nname = \"b\"\nkind = \"rf\"\nport = \"COM1\"\n",
         "5: port COM1 is given to two readers"},
        {"[[reader]]\nname = \"a\"\nkind = \"rf\"\nport = \"COM10\"\n",
         "4: port must be COM1 to COM9, not \"COM10\""},
        {"[[reader]]\nname = \"a\"\nkind = \"rf\"\nport = \"/dev/ttyS0\"\n",
         "4: port must be COM1 to COM9"},
        {"[[reader]]\nname = \"a\"\nkind = \"rf\"\n", "1: RF reader a needs a port"},
        {"[[reader]]\nname = \"a\"\nkind = \"usb\"\n", "3: kind must be \"rf\" or \"contact\""},
        {"[[reader]]\nname = \"a b\"\nkind = \"contact\"\n", "2: reader name \"a b\" must be"},
        {"[[reader]]\nname = \"c\"\nkind = \"contact\"\nport = \"COM1\"\n",
         "4: a contact reader takes no port"},
        {"[[reader]]\nname = \"c\"\nkind = \"contact\"\n[[reader]]\nname = \"d\"\nkind = "
         "\"contact\"\n",
         "4: there is one contact reader"},
        {"[[reader]]\nname = \"a\"\nkind = \"rf\"\nport = \"COM1\"\nbaud = 9600\n",
         "5: unknown key 'baud' in [[reader]]"},
        {"reader = \"COM1\"\n", "1: reader must be written as [[reader]] tables"},
        {"listen = \"127.0.0.1:8787\n", "1: "}, // TOML syntax: toml++'s own sentence
        {"card_wait_ms = 100\n", "k.toml: no [[reader]] is configured"},
        {"[site_key]\ncrc8_seed = 256\n" + reader, "2: crc8_seed must lie in 0 to 255"},
        {"[site_key]\ncrc16_seed = \"0x1021\"\n" + reader,
         "2: crc16_seed must be an integer, not a string"},
        {"[site_key]\ncrc_seed = 1\n" + reader, "2: unknown key 'crc_seed' in [site_key]"},
        {"site_key = 90\n" + reader, "1: site_key must be a table"},
        {"[[reader]]\nname = \"c\"\nkind = \"contact\"\nsource = \"usb\"\n",
         "4: source must be \"image\", \"pcsc\" or \"pcsc:NAME\", not \"usb\""},
        {"[[reader]]\nname = \"c\"\nkind = \"contact\"\nsource = \"pcsc\"\ncard_image = "
         "\"a.json\"\n",
         "5: card_image is for source = \"image\""},
        {reader + "card_image = \"a.json\"\n",
         "5: source and card_image belong to the contact reader"},
    };
    for (const auto& c : cases) {
        try {
            parse_config(c.text, "k.toml");
            // ADD_FAILURE records the failure and lets the loop go on to the remaining cases.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const ConfigError& e) {
            const std::string what = e.what();
            // rfind(x, 0) only looks for a match starting at position 0, so comparing the result
            // with 0 is a starts-with test. An expected text that already begins with "k.toml" is
            // used whole; every other one gets the "k.toml:" prefix.
            const std::string want =
                c.expected.rfind("k.toml", 0) == 0 ? c.expected : "k.toml:" + c.expected;
            // If the text is not found at all, rfind returns npos, which is not 0u, so a wrong
            // message fails here as well.
            EXPECT_EQ(what.rfind(want, 0), 0u) << "got: " << what << "\nwant: " << want;
        }
    }
}

// A ConfigKey registers an extra top-level key together with a parser callback. parse_config keeps
// the callback's std::any result, and extra_as<T> returns it as a typed pointer, or null if it is
// absent. Without the ConfigKey, the same [pms] table is an unknown key and the whole parse
// throws.
TEST(Config, ModulesParseTheirOwnKeys) {
    ConfigKey pms{"pms", [](const toml::node& node, const std::filesystem::path&) -> std::any {
                      const auto* t = node.as_table();
                      if (t == nullptr) config_error(node, "pms must be a table");
                      return t->get("port")->value<std::int64_t>().value_or(0);
                  }};
    const std::string text = std::string(kGoodConfig) + "[pms]\nport = 5010\n";
    const Config c = parse_config(text, "k.toml", {pms});
    // ASSERT ends the test when the pointer is null, so the dereference on the next line never
    // sees a missing value.
    ASSERT_NE(c.extra_as<std::int64_t>("pms"), nullptr);
    EXPECT_EQ(*c.extra_as<std::int64_t>("pms"), 5010);
    EXPECT_THROW(parse_config(text, "k.toml"), ConfigError); // unknown without the module
}

// When neither token_file nor journal is written, both fall into /var/lib/keycardd, and not into
// the folder of the configuration file.
TEST(Config, TokenAndJournalDefaultToTheStateFolder) {
    const Config c = parse_config("[[reader]]\nname = \"a\"\nkind = \"rf\"\nport = \"COM1\"\n",
                                  "/etc/keycardd/keycardd.toml");
    EXPECT_EQ(c.token_file, "/var/lib/keycardd/token");
    EXPECT_EQ(c.journal, "/var/lib/keycardd/journal.sqlite");
}

// The library settings a Windows service cannot take from an operator's
// environment: what the config says, and nothing it does not.
TEST(Config, LibrarySettingsBecomeTheirEnvironmentVariables) {
    using Settings = std::vector<std::pair<std::string, std::string>>;
    // Minimal RF and contact reader blocks that the cases join together. Both are valid on their
    // own.
    const std::string rf = "[[reader]]\nname = \"a\"\nkind = \"rf\"\nport = \"COM1\"\n";
    const std::string contact = "[[reader]]\nname = \"c\"\nkind = \"contact\"\n";
    struct Case {
        std::string text;
        Settings expected;
    };
    // Each case gives the exact, ordered list of name and value pairs that library_environment
    // returns. With no library setting written, the list is empty. Seeds come back in hexadecimal
    // with a 0x prefix, so 0x5A stays "0x5A" and decimal 0 becomes "0x0". A relative card_image is
    // resolved against /etc/keycardd, an absolute one is kept, a card_image without source sets
    // only MWIC_CARD, and "pcsc:NAME" passes through unchanged.
    const Case cases[] = {
        {rf + contact, {}},
        {"[site_key]\ncrc8_seed = 0x5A\ncrc16_seed = 0x1021\n" + rf,
         {{"BRISAL_CRC8_SEED", "0x5A"}, {"BRISAL_CRC16_SEED", "0x1021"}}},
        {"[site_key]\ncrc16_seed = 0\n" + rf, {{"BRISAL_CRC16_SEED", "0x0"}}},
        {contact + "source = \"image\"\ncard_image = \"cards/guest.json\"\n",
         {{"MWIC_READER", "image"}, {"MWIC_CARD", "/etc/keycardd/cards/guest.json"}}},
        {contact + "card_image = \"/srv/guest.json\"\n", {{"MWIC_CARD", "/srv/guest.json"}}},
        {contact + "source = \"pcsc:OMNIKEY\"\n", {{"MWIC_READER", "pcsc:OMNIKEY"}}},
    };
    // EXPECT_EQ compares whole vectors, so both the order of the pairs and their count must match.
    for (const auto& c : cases)
        EXPECT_EQ(library_environment(parse_config(c.text, "/etc/keycardd/keycardd.toml")),
                  c.expected)
            << c.text;
}

// The "state" folder does not exist yet, so this also checks that load_or_create_token creates the
// parent folders. It writes a kTokenLength token with mode 0600 and returns the same token on a
// second call. A token in another file differs. A file holding only a newline makes it throw
// TokenError.
TEST(Token, CreatedPrivateAndKept) {
    TempDir dir;
    const auto path = dir.path() / "state" / "token";
    const std::string token = load_or_create_token(path);
    EXPECT_EQ(token.size(), kTokenLength);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits and drops the file-type bits, so the
    // comparison demands owner read and write and nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(load_or_create_token(path), token);
    TempDir other;
    EXPECT_NE(load_or_create_token(other.path() / "token"), token);
    // The temporary ofstream is flushed and closed at the end of this statement, before the load
    // on the next line reads the file.
    std::ofstream(dir.path() / "empty") << "\n";
    EXPECT_THROW(load_or_create_token(dir.path() / "empty"), TokenError);
}

// The scheme word is matched without regard to case, so "bearer" passes. The token must equal the
// expected one exactly and in full: a shorter token, a longer one, one differing only in case, a
// missing scheme, another scheme and an empty token part all fail.
TEST(Token, BearerComparison) {
    struct Case {
        const char* header;
        bool ok;
    };
    const Case cases[] = {
        {"Bearer s3cret", true},   {"bearer s3cret", true},  {"Bearer s3cre", false},
        {"Bearer s3crett", false}, {"Bearer S3cret", false}, {"s3cret", false},
        {"Basic s3cret", false},   {"Bearer ", false},       {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bearer_matches(c.header, "s3cret"), c.ok) << c.header;
    EXPECT_FALSE(bearer_matches("Bearer ", "")); // an empty token never matches
}

namespace {

// Builds the smallest encode request around a given key object, for reader desk-rf and card
// em4150. The tests vary only the key.
json body_with_key(json key) {
    return {{"reader", "desk-rf"}, {"card", "em4150"}, {"key", std::move(key)}};
}

// A fixed "now", given as year, month, day, hour and minute. It is passed to the parser so that
// the default valid_from and the "has passed" check do not depend on the clock.
const frontdesk::DateTime kNow{2026, 12, 12, 14, 0};

} // namespace

// Only valid_to is given, so every other field takes its default: card type 1, hotel "333033",
// room 1, no floors, valid_from equal to the now passed in, time_to 23:59, and verify on.
// key_to_json writes dates as YYYY-MM-DDTHH:MM, and key_from_json reads that output back to an
// equal key.
TEST(KeyRequest, DefaultsAreTheFormsInitialValuesAndNow) {
    const EncodeBody b =
        parse_encode_body(body_with_key({{"valid_to", "2026-12-14T12:00"}}).dump(), kNow);
    EXPECT_EQ(b.key.card_type, 1);
    EXPECT_EQ(b.key.hotel, "333033");
    EXPECT_EQ(b.key.room, 1);
    EXPECT_EQ(b.key.floor_count, 0);
    EXPECT_EQ(b.key.valid_from, kNow);
    EXPECT_EQ(b.key.valid_to, (frontdesk::DateTime{2026, 12, 14, 12, 0}));
    EXPECT_EQ(b.key.time_to, (frontdesk::TimeOfDay{23, 59}));
    EXPECT_TRUE(b.verify);
    EXPECT_EQ(b.card, frontdesk::Card::em4150);
    const json round = key_to_json(b.key);
    EXPECT_EQ(round["valid_from"], "2026-12-12T14:00");
    EXPECT_EQ(key_from_json(round, kNow), b.key);
}

// Each text is a structural fault and must give status 400. These are JSON that does not parse or
// is not an object, a missing reader or key, a member of the wrong JSON type (a string or fraction
// or null for a number, a number for text), and an unknown member at either level. The last case
// shows that the 400 takes precedence over the 422 range faults found beside it.
TEST(KeyRequest, MalformedRequestsAre400) {
    const std::string cases[] = {
        "",
        "{",
        "[1,2]",
        R"({"reader": "desk-rf", "card": "em4150"})",
        R"({"card": "em4150", "key": {"valid_to": "2026-12-14T12:00"}})",
        R"({"reader": 7, "card": "em4150", "key": {}})",
        R"({"reader": "a", "card": "em4150", "key": [], "verify": true})",
        R"({"reader": "a", "card": "em4150", "key": {}, "verify": "no"})",
        R"({"reader": "a", "card": "em4150", "key": {}, "device": "/dev/ttyS0"})",
        R"({"reader": "a", "card": "em4150", "key": {"room": "12"}})",
        R"({"reader": "a", "card": "em4150", "key": {"room": 12.5}})",
        R"({"reader": "a", "card": "em4150", "key": {"room": null}})",
        R"({"reader": "a", "card": "em4150", "key": {"hotel": 333033}})",
        R"({"reader": "a", "card": "em4150", "key": {"valid_to": 20261214}})",
        R"({"reader": "a", "card": "em4150", "key": {"rooom": 12}})",
        // a type fault is found even beside a range fault
        R"({"reader": "a", "card": "em9999", "key": {"room": 300, "area": "2"}})",
    };
    for (const auto& text : cases) {
        try {
            parse_encode_body(text, kNow);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const RequestError& e) {
            EXPECT_EQ(e.status(), 400) << text << ": " << e.what();
        }
    }
}

// The hotel's room number places the key through the room map: by the rule
// without a rooms file, by the file's lines with one (and then only those).
TEST(KeyRequest, RoomNumberPlacesTheKeyByTheRoomMap) {
    // from_text reads CSV lines of room number, area, floor and room; the second argument names
    // the file in messages. By the rule, "1205" is area 1, floor 12, room 5, and area 1, floor 2,
    // room 6 gives back "206". In this file, "1205" is 3/7/9 instead.
    const auto file = frontdesk::RoomMap::from_text("1205,3,7,9\nA1,2,0,1\n", "rooms.csv");
    struct Case {
        const frontdesk::RoomMap* rooms;
        json key;
        int area, floor, room;
        std::string room_number;
    };
    // A default-built RoomMap has no file and places keys by the rule.
    const frontdesk::RoomMap rule;
    // The last three cases give area, floor and room directly. room_number then comes from the
    // reverse lookup in the map: "206" by the rule, "A1" from the file, and empty when the file
    // has no line for those values.
    const Case cases[] = {
        {&rule, {{"room_number", "1205"}}, 1, 12, 5, "1205"},
        {&file, {{"room_number", "1205"}}, 3, 7, 9, "1205"},
        {&file, {{"room_number", "A1"}}, 2, 0, 1, "A1"},
        // Bytes alone: the number the map gives for them, or none.
        {&rule, {{"area", 1}, {"floor", 2}, {"room", 6}}, 1, 2, 6, "206"},
        {&file, {{"area", 2}, {"floor", 0}, {"room", 1}}, 2, 0, 1, "A1"},
        {&file, {{"area", 1}, {"floor", 2}, {"room", 6}}, 1, 2, 6, ""},
    };
    for (const Case& c : cases) {
        json key = c.key;
        key["valid_to"] = "2026-12-14T12:00";
        // The room map is an optional third argument. Calls that leave it out use the rule.
        const EncodeBody b = parse_encode_body(body_with_key(key).dump(), kNow, *c.rooms);
        EXPECT_EQ((std::tuple{b.key.area, b.key.floor, b.key.room}),
                  (std::tuple{c.area, c.floor, c.room}))
            << key.dump();
        EXPECT_EQ(b.room_number, c.room_number) << key.dump();
    }
    // A number the file does not list is refused even where the rule knows it.
    try {
        // "206" is refused with a 422 on key.room_number, and the message mentions the rooms file,
        // even though the rule alone would place it.
        parse_encode_body(
            body_with_key({{"room_number", "206"}, {"valid_to", "2026-12-14T12:00"}}).dump(), kNow,
            file);
        ADD_FAILURE() << "accepted 206";
    } catch (const RequestError& e) {
        EXPECT_EQ(e.status(), 422);
        // at(0) throws on an empty list instead of reading past its end.
        EXPECT_EQ(e.fields().at(0).member, "key.room_number");
        EXPECT_NE(std::string(e.what()).find("rooms file"), std::string::npos) << e.what();
    }
    // A room number that is no text is a 400.
    EXPECT_THROW(
        try {
            // The rethrow after the status check lets EXPECT_THROW see the RequestError, so the
            // test checks both that it is thrown and that it is a 400.
            parse_encode_body(
                body_with_key({{"room_number", 1205}, {"valid_to", "2026-12-14T12:00"}}).dump(),
                kNow);
        } catch (const RequestError& e) {
            EXPECT_EQ(e.status(), 400);
            throw;
        },
        RequestError);
}

// A validity that starts later is how a PMS issues keys before arrival.
TEST(KeyRequest, FutureDatedKeysAreAccepted) {
    // A valid_from later than now is accepted. Only a window whose end is already past is refused.
    const EncodeBody b = parse_encode_body(
        body_with_key({{"valid_from", "2027-01-10T14:00"}, {"valid_to", "2027-01-12T12:00"}})
            .dump(),
        kNow);
    EXPECT_EQ(b.key.valid_from, (frontdesk::DateTime{2027, 1, 10, 14, 0}));
}

// Each case is a well-typed key with an out-of-range value. It must give 422, with the first field
// naming the member and the message starting with the given text. An integer too large for int is
// first clamped, so 1<<40 is reported as 2147483647. A date must be a real calendar day inside the
// accepted span and written exactly as YYYY-MM-DDTHH:MM. A time must be a two-digit HH:MM below
// 24:00.
TEST(KeyRequest, ValuesOutOfRangeAre422NamingTheField) {
    struct Case {
        json key;
        std::string member;
        std::string message_start;
    };
    const Case cases[] = {
        {{{"room", 300}}, "key.room", "key.room: 300 is outside 0 to 255"},
        {{{"room", -1}}, "key.room", "key.room: -1 is outside 0 to 255"},
        {{{"room", 1LL << 40}}, "key.room", "key.room: 2147483647 is outside 0 to 255"},
        {{{"card_type", 256}}, "key.card_type", "key.card_type: 256 is outside"},
        {{{"area", 1000}}, "key.area", "key.area: 1000 is outside"},
        {{{"floor", 256}}, "key.floor", "key.floor: 256 is outside"},
        {{{"card_serial", 999}}, "key.card_serial", "key.card_serial: 999 is outside"},
        {{{"floor_count", 256}}, "key.floor_count", "key.floor_count: 256 is outside"},
        {{{"hotel", "33303"}}, "key.hotel", "key.hotel: must be six hexadecimal digits"},
        {{{"hotel", "33303G"}}, "key.hotel", "key.hotel: must be six hexadecimal digits"},
        {{{"valid_from", "2026-02-30T10:00"}}, "key.valid_from", "key.valid_from must be a date"},
        {{{"valid_from", "1999-12-31T10:00"}}, "key.valid_from", "key.valid_from must be a date"},
        {{{"valid_to", "2100-01-01T00:00"}}, "key.valid_to", "key.valid_to must be a date"},
        {{{"valid_to", "2026-12-14 24:00"}}, "key.valid_to", "key.valid_to must be a date"},
        {{{"valid_to", "14.12.2026"}}, "key.valid_to", "key.valid_to must be a date"},
        {{{"valid_to", "2026-12-12T13:59"}},
         "key.valid_to",
         "key.valid_to: 2026-12-12T13:59 lies before valid_from 2026-12-12T14:00"},
        {{{"valid_from", "2026-12-01T14:00"}, {"valid_to", "2026-12-03T12:00"}},
         "key.valid_to",
         "key.valid_to: 2026-12-03T12:00 has passed"},
        {{{"room_number", "1200"}}, "key.room_number", "key.room_number \"1200\" is not a room"},
        {{{"room_number", "1205"}, {"floor", 12}},
         "key.room_number",
         "key.room_number and key.floor both place the key"},
        {{{"time_from", "24:00"}}, "key.time_from", "key.time_from must be a time of day"},
        {{{"time_to", "7:00"}}, "key.time_to", "key.time_to must be a time of day"},
    };
    for (const auto& c : cases) {
        json key = c.key;
        // Cases that test valid_to bring their own value. The rest get a valid one so that the
        // tested fault is the only one.
        if (!key.contains("valid_to")) key["valid_to"] = "2026-12-14T12:00";
        try {
            parse_encode_body(body_with_key(key).dump(), kNow);
            ADD_FAILURE() << "accepted: " << key.dump();
        } catch (const RequestError& e) {
            EXPECT_EQ(e.status(), 422) << key.dump();
            // ASSERT ends the whole test, not just this loop pass, before an empty list would be
            // indexed on the next line.
            ASSERT_FALSE(e.fields().empty());
            EXPECT_EQ(e.fields()[0].member, c.member) << key.dump();
            EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << e.what();
        }
    }
    // Every bad field is named, not only the first; the card kind too.
    try {
        // One error carries every fault rather than stopping at the first. Here that is the
        // unknown card kind, then key.floor, key.room, and the missing key.valid_to, which is
        // reported as "is required", in that order.
        parse_encode_body(
            json{{"reader", "a"}, {"card", "em4100"}, {"key", {{"room", 300}, {"floor", 256}}}}
                .dump(),
            kNow);
        ADD_FAILURE();
    } catch (const RequestError& e) {
        ASSERT_EQ(e.fields().size(), 4u);
        EXPECT_EQ(e.fields()[0].member, "card");
        EXPECT_EQ(e.fields()[1].member, "key.floor");
        EXPECT_EQ(e.fields()[2].member, "key.room");
        EXPECT_EQ(e.fields()[3].member, "key.valid_to");
        EXPECT_EQ(e.fields()[3].message, "key.valid_to is required");
    }
}

// parse_card_param wants exactly one "card" parameter. None, two, or an extra parameter gives 400;
// an unknown card name gives 422. parse_journal_query reads limit (default 50) and before as
// integers. A limit outside 1 to 1000 is 422, but "-3" is treated as bad text and gives 400.
// Non-numeric or empty values and unknown parameters such as offset also give 400.
TEST(KeyRequest, Queries) {
    using Params = std::multimap<std::string, std::string>;
    EXPECT_EQ(parse_card_param(Params{{"card", "t5557"}}), frontdesk::Card::t5557);
    struct Case {
        Params params;
        int status;
    };
    const Case cases[] = {
        {{}, 400},
        {{{"card", "em4150"}, {"card", "t5557"}}, 400},
        {{{"card", "em4150"}, {"path", "/dev/ttyS0"}}, 400},
        {{{"card", "at24c64"}}, 422},
    };
    for (const auto& c : cases) {
        try {
            parse_card_param(c.params);
            ADD_FAILURE();
        } catch (const RequestError& e) {
            EXPECT_EQ(e.status(), c.status) << e.what();
        }
    }
    const JournalQuery q = parse_journal_query(Params{{"limit", "5"}, {"before", "40"}});
    EXPECT_EQ(q.limit, 5);
    EXPECT_EQ(q.before, 40);
    EXPECT_EQ(parse_journal_query({}).limit, 50);
    // Each pair is a parameter set and the status it must produce. The structured binding names
    // the two parts.
    for (const auto& [params, status] :
         std::vector<std::pair<Params, int>>{{{{"limit", "0"}}, 422},
                                             {{{"limit", "1001"}}, 422},
                                             {{{"limit", "-3"}}, 400},
                                             {{{"limit", "x"}}, 400},
                                             {{{"before", ""}}, 400},
                                             {{{"offset", "3"}}, 400}}) {
        try {
            parse_journal_query(params);
            ADD_FAILURE();
        } catch (const RequestError& e) {
            EXPECT_EQ(e.status(), status) << e.what();
        }
    }
}

// begin inserts a row as "pending" and returns its id; finish fills in the result and marks the
// row "complete". Finishing a complete row again throws. When the file is opened again, rows still
// pending from the earlier Journal become "unknown" and are counted by recovered_unknown(), and
// such a row can no longer be finished.
TEST(Journal, PendingRowsOfAnEarlierRunBecomeUnknown) {
    TempDir dir;
    const auto path = dir.path() / "j" / "journal.sqlite";
    std::int64_t done = 0, open = 0;
    {
        Journal j(path);
        EXPECT_EQ(j.recovered_unknown(), 0);
        // Among begin's positional fields, the checks below read back workstation (second), room
        // (sixth), record (ninth), room number (tenth) and reservation (eleventh).
        done = j.begin({"127.0.0.1",
                        "desk-3",
                        "desk-rf",
                        "write-key",
                        "em4150",
                        12,
                        "2026-12-12T14:00",
                        "2026-12-14T12:00",
                        {},
                        "1205",
                        {}});
        // Among finish's fields, result is first, verified is fourth and the written record is
        // eighth; these are the ones the row reads back below.
        j.finish(done, {0, "success", "1A2B3C4D", true, {}, {}, {}, std::string(48, 'A'), {}});
        open = j.begin({"127.0.0.1", "", "desk-rf", "write-key", "em4150", 13, "", "", {}, {}, {}});
        // entries(n) returns at most n rows, newest first. A pending row has no result yet.
        const auto rows = j.entries(10);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].id, open); // newest first
        EXPECT_EQ(rows[0].outcome, "pending");
        EXPECT_FALSE(rows[0].result.has_value());
        EXPECT_EQ(rows[1].outcome, "complete");
        EXPECT_EQ(rows[1].result, 0);
        EXPECT_EQ(rows[1].verified, true);
        EXPECT_EQ(rows[1].workstation, "desk-3");
        EXPECT_EQ(rows[1].room, 12);
        EXPECT_EQ(rows[1].record, std::string(48, 'A'));
        EXPECT_EQ(rows[1].room_number, "1205");
        EXPECT_THROW(j.finish(done, {0, "success", {}, true, {}, {}, {}, {}, {}}), JournalError);
    }
    Journal again(path);
    EXPECT_EQ(again.recovered_unknown(), 1);
    EXPECT_EQ(again.entry(open)->outcome, "unknown");
    EXPECT_EQ(again.entry(done)->outcome, "complete");
    EXPECT_THROW(again.finish(open, {0, "success", {}, true, {}, {}, {}, {}, {}}), JournalError);
    // The database is in write-ahead-log mode.
    sqlite3* db = nullptr;
    // A separate read-only connection sees WAL mode because SQLite stores that mode in the
    // database file itself.
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &s, nullptr);
    sqlite3_step(s);
    // The text pointer is valid only until sqlite3_finalize, so it is copied into a std::string
    // first.
    const std::string mode = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
    sqlite3_close(db);
    EXPECT_EQ(mode, "wal");
}

// A Journal holds the file for as long as it lives. A second one on the same path throws
// JournalError saying the file is in use by another keycardd. After the first is destroyed, the
// path opens again.
TEST(Journal, OneServiceAtATime) {
    TempDir dir;
    const auto path = dir.path() / "journal.sqlite";
    {
        Journal first(path);
        try {
            Journal second(path);
            ADD_FAILURE() << "a second journal opened " << path;
        } catch (const JournalError& e) {
            EXPECT_NE(std::string(e.what()).find("in use by another keycardd"), std::string::npos)
                << e.what();
        }
    }
    EXPECT_NO_THROW(Journal again(path)); // the lock goes with the first
}

// A journal made before the outcomes 'withdrawn' and 'unanswered' takes them
// after it is opened once, with its rows and numbering kept.
TEST(Journal, OlderJournalsTakeTheNewOutcomes) {
    TempDir dir;
    const auto path = dir.path() / "journal.sqlite";
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        // The old CHECK constraint allows only three outcomes, so storing "withdrawn" or
        // "unanswered" works only if opening the Journal rebuilds the table. The single old row
        // has id 1 and room 7.
        const char* old_schema =
            "CREATE TABLE journal (id INTEGER PRIMARY KEY AUTOINCREMENT, time TEXT NOT NULL, "
            "client TEXT NOT NULL, workstation TEXT NOT NULL DEFAULT '', reader TEXT NOT NULL, "
            "operation TEXT NOT NULL, card TEXT NOT NULL, outcome TEXT NOT NULL CHECK (outcome "
            "IN ('pending', 'complete', 'unknown')), card_uid TEXT NOT NULL DEFAULT '', room "
            "INTEGER, valid_from TEXT NOT NULL DEFAULT '', valid_to TEXT NOT NULL DEFAULT '', "
            "record TEXT NOT NULL DEFAULT '', result INTEGER, meaning TEXT NOT NULL DEFAULT '', "
            "verified INTEGER, finished TEXT);"
            "INSERT INTO journal (time, client, reader, operation, card, outcome, room) VALUES "
            "('2026-12-12T10:00:00Z', '127.0.0.1', 'desk-rf', 'write-key', 'em4150', "
            "'complete', 7);";
        ASSERT_EQ(sqlite3_exec(db, old_schema, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    Journal j(path);
    ASSERT_EQ(j.entries(10).size(), 1u);
    EXPECT_EQ(j.entry(1)->room, 7);
    // begin can already carry the record that is about to be written, before any card is touched.
    const auto gone = j.begin({"127.0.0.1",
                               "",
                               "desk-rf",
                               "write-key",
                               "em4150",
                               8,
                               "",
                               "",
                               std::string(48, 'B'),
                               {},
                               {}});
    EXPECT_EQ(gone, 3); // the earlier row became the chain's entries 1 and 2
    // A finish with no result and the withdrawn outcome stores "withdrawn" and keeps the record
    // given to begin.
    JournalFinish withdrawn;
    withdrawn.result = std::nullopt;
    withdrawn.meaning = "withdrawn";
    withdrawn.outcome = FinishOutcome::withdrawn;
    j.finish(gone, withdrawn);
    EXPECT_EQ(j.entry(gone)->outcome, "withdrawn");
    EXPECT_EQ(j.entry(gone)->record, std::string(48, 'B')); // what would have been written
    // mark_unanswered changes a complete row to "unanswered". The withdrawn row is refused with
    // JournalError.
    j.mark_unanswered(1);
    EXPECT_EQ(j.entry(1)->outcome, "unanswered");
    EXPECT_THROW(j.mark_unanswered(gone), JournalError); // only a complete row
}

// A journal written before rows had room numbers gains the columns when it is
// opened; its rows read with none, and new rows can be asked for by room.
TEST(Journal, AnOlderJournalGainsTheRoomNumberColumns) {
    TempDir dir;
    const auto path = dir.path() / "journal.sqlite";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // This older table lacks the room number and reservation columns. Opening it adds them, and
    // the existing row reads with an empty room number.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE journal (id INTEGER PRIMARY KEY AUTOINCREMENT, time TEXT "
                           "NOT NULL, client TEXT NOT NULL, workstation TEXT NOT NULL DEFAULT '', "
                           "reader TEXT NOT NULL, operation TEXT NOT NULL, card TEXT NOT NULL, "
                           "outcome TEXT NOT NULL, card_uid TEXT NOT NULL DEFAULT '', room "
                           "INTEGER, valid_from TEXT NOT NULL DEFAULT '', valid_to TEXT NOT NULL "
                           "DEFAULT '', record TEXT NOT NULL DEFAULT '', result INTEGER, meaning "
                           "TEXT NOT NULL DEFAULT '', verified INTEGER, finished TEXT);"
                           "INSERT INTO journal (time, client, reader, operation, card, outcome, "
                           "room) VALUES ('2026-12-01T10:00:00Z', '127.0.0.1', 'desk-rf', "
                           "'write-key', 'em4150', 'complete', 6);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    Journal j(path);
    const auto old = j.entries(10);
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(old[0].room, 6);
    EXPECT_EQ(old[0].room_number, "");
    j.begin({"127.0.0.1", "", "desk-rf", "write-key", "em4150", 5, "", "", {}, "1205", "4711"});
    // The second argument is the before cursor (nullopt starts from the newest row); the third
    // filters by room number, so only the new row matches.
    const auto rows = j.entries(10, std::nullopt, "1205");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].reservation, "4711");
    EXPECT_EQ(j.entries(10).size(), 2u);
}

// Seven rows get ids 1 to 7, and entries(3) gives 7, 6, 5. Passing 5 as before gives 4, 3, 2, so
// the cursor itself is excluded. entries(3, 2) leaves only id 1.
TEST(Journal, PagesNewestFirst) {
    TempDir dir;
    Journal j(dir.path() / "journal.sqlite");
    for (int i = 0; i < 7; ++i)
        j.begin({"127.0.0.1", "", "r", "read-key", "t5557", std::nullopt, "", "", {}, {}, {}});
    const auto first = j.entries(3);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].id, 7);
    EXPECT_EQ(first[2].id, 5);
    const auto next = j.entries(3, first.back().id);
    ASSERT_EQ(next.size(), 3u);
    EXPECT_EQ(next[0].id, 4);
    EXPECT_EQ(j.entries(3, 2).size(), 1u);
}

// card_serial is kept per key text such as "1/2/6" and is 0 for a key never stored. A second store
// replaces the first value, and the values outlive the Journal that wrote them.
TEST(Journal, KeepsEachDoorsCardSerialAcrossReopen) {
    TempDir dir;
    const auto path = dir.path() / "journal.sqlite";
    {
        Journal j(path);
        EXPECT_EQ(j.card_serial("1/2/6"), 0);
        j.store_card_serial("1/2/6", 4);
        j.store_card_serial("1/2/6", 5);
        j.store_card_serial("3/0/1", 1);
    }
    Journal j(path);
    EXPECT_EQ(j.card_serial("1/2/6"), 5);
    EXPECT_EQ(j.card_serial("3/0/1"), 1);
    EXPECT_EQ(j.card_serial("1/2/7"), 0);
}
