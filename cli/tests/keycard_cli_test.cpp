// The keycard command against the reader simulator and the contact reader
// stand-in, run as a user runs it: a separate process, its output and its
// exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "brisal.h"
#include "rfsim.h"
#include "rfsim_field.h"

// The child is spawned with environ, so it inherits whatever SetUp put there with setenv.
extern char** environ;

namespace {

// status is the exit code, or -1 when the child did not exit normally, for example when a signal
// killed it.
struct Outcome {
    int status;
    std::string out, err;
};

// Reads until end of file or a read error, then closes the descriptor. The caller must rewind the
// file first, or nothing is read.
std::string drain(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

// Runs keycard with `args`; stdout and stderr are read after it exits (they
// stay small).
Outcome keycard(std::vector<std::string> args) {
    // The executable path becomes argv[0], ahead of the subcommand and its options.
    args.insert(args.begin(), KEYCARD_PATH);
    // The argv entries point into the strings of args, so args must stay alive and unchanged until
    // posix_spawn returns. The list ends with the null pointer that posix_spawn requires.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // mkstemp rewrites the XXXXXX in these arrays in place. That is why the same arrays can later
    // be passed to unlink.
    char out_name[] = "/tmp/keycard-out-XXXXXX", err_name[] = "/tmp/keycard-err-XXXXXX";
    // Temporary files are used instead of pipes, so nothing needs to be read while the child runs.
    // A pipe that filled up could block the child.
    const int out_fd = mkstemp(out_name), err_fd = mkstemp(err_name);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child these dup2 actions make file descriptor 1 the output file and descriptor 2 the
    // error file.
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    pid_t pid = 0;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
    // return void.
    EXPECT_EQ(posix_spawn(&pid, KEYCARD_PATH, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    // The child's descriptors share the open file, and with it the file offset, so the offset sits
    // at the end of what the child wrote. Both files must be rewound before drain.
    lseek(out_fd, 0, SEEK_SET);
    lseek(err_fd, 0, SEEK_SET);
    Outcome o{WIFEXITED(status) ? WEXITSTATUS(status) : -1, drain(out_fd), drain(err_fd)};
    // The files are removed only after both drains, since the names are no longer needed once
    // read.
    unlink(out_name);
    unlink(err_name);
    return o;
}

class KeycardTest : public ::testing::Test {
  protected:
    // The environment is set anew for each test. The fixed seeds let the test process and the
    // child compute the same checksum. COM1 leads to the simulator's pseudo-terminal, and COM2 to
    // COM4 lead nowhere, so only COM1 can answer.
    void SetUp() override {
        setenv("BRISAL_CRC8_SEED", "0x21", 1);
        setenv("BRISAL_CRC16_SEED", "0x4321", 1);
        server_ = std::make_unique<rfsim::PtyServer>();
        setenv("ZARVEL_COM1", server_->slave_path().c_str(), 1);
        for (const char* v : {"ZARVEL_COM2", "ZARVEL_COM3", "ZARVEL_COM4"})
            setenv(v, "/nonexistent", 1);
        char pattern[] = "/tmp/keycard-test-XXXXXX";
        // mkdtemp returns null on failure. ASSERT stops the test here, and SetUp returns void, so
        // it may use ASSERT.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // The contact card image lives in the test's own directory. A test that never issues one
        // gets "no card" for sle4442.
        setenv("MWIC_CARD", (dir_ / "card.json").c_str(), 1);
    }
    // Removes the directory, including any card image a test created.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // A factory EM4150 given this installation's password by `keycard init-tag`,
    // as an installer issues it, then taken out of the field.
    rfsim::Em4150 issued_em4150() {
        // The returned copy carries the password that init-tag wrote. The tag is removed from the
        // field so that each test inserts it fresh.
        field().insert(rfsim::Em4150(kSerial));
        const Outcome init = keycard({"init-tag", "--card", "em4150"});
        EXPECT_EQ(init.status, 0) << init.err;
        const rfsim::Em4150 tag = *field().get<rfsim::Em4150>();
        field().remove();
        return tag;
    }
    rfsim::Field& field() { return server_->field(); }

    // These are the serial bytes the write-key JSON reports back as card_uid "0C0A0F0E".
    static constexpr rfsim::Bytes4 kSerial = {0x0C, 0x0A, 0x0F, 0x0E};
    std::unique_ptr<rfsim::PtyServer> server_;
    std::filesystem::path dir_;
};

using nlohmann::json;

// The form's initial texts give these 23 bytes.
const char* kInitialBytes = "0133303301010101000607181200060719120000002359";

} // namespace

// The expected checksum is computed here with brisal_seal from the same 23 bytes, rather than
// written out as a literal.
TEST_F(KeycardTest, DryRunShowsTheInitialRecordAndItsChecksum) {
    const Outcome o = keycard({"write-key", "--card", "em4150", "--dry-run"});
    ASSERT_EQ(o.status, 0) << o.err;
    std::array<std::uint8_t, 24> record{};
    for (size_t i = 0; i < 23; ++i)
        record[i] = static_cast<std::uint8_t>(
            std::stoul(std::string(kInitialBytes + 2 * i, 2), nullptr, 16));
    ASSERT_EQ(brisal_seal(record.data()), 0);
    // Three characters: two hex digits and the terminating NUL.
    char checksum[3];
    std::snprintf(checksum, sizeof checksum, "%02X", record[23]);
    EXPECT_EQ(o.out, std::string(kInitialBytes) + checksum + "\n");
    // A dry run must send no request to the simulated reader.
    EXPECT_TRUE(server_->requests().empty()); // no reader touched

    const Outcome j = keycard({"write-key", "--card", "t5557", "--dry-run", "--json"});
    ASSERT_EQ(j.status, 0);
    const json parsed = json::parse(j.out);
    // The JSON record holds the same 48 hex digits that plain output prints.
    EXPECT_EQ(parsed["record"], std::string(kInitialBytes) + checksum);
    EXPECT_EQ(parsed["fields"]["from"], "06-07-18 12:00");
}

TEST_F(KeycardTest, RfKeysWrittenAndReadBack) {
    // The same issue, write and read cycle is run for both RF kinds.
    for (const std::string card : {"em4150", "t5557"}) {
        if (card == "em4150")
            field().insert(rfsim::Em4150(kSerial));
        else
            field().insert(rfsim::T5557(kSerial, {}, true));
        // A fresh tag first gets this installation's password.
        const Outcome init = keycard({"init-tag", "--card", card, "--json"});
        ASSERT_EQ(init.status, 0) << init.err;
        if (card == "em4150")
            EXPECT_NE(field().get<rfsim::Em4150>()->password(), rfsim::Bytes4{});
        else
            EXPECT_NE(field().get<rfsim::T5557>()->password(), rfsim::Bytes4{});
        field().insert(*field().tag()); // back into the field: logged out

        const Outcome w =
            keycard({"write-key", "--card", card, "--room", "42", "--from", "98-12-24 15:00",
                     "--to", "98-12-26 11:00", "--time-to", "22:00"});
        ASSERT_EQ(w.status, 0) << card << ": " << w.err;
        // Plain output is checked for both the result line and the verified line.
        EXPECT_NE(w.out.find("write-key: result 0 (success)"), std::string::npos);
        EXPECT_NE(w.out.find("verified     yes"), std::string::npos) << w.out;
        const Outcome r = keycard({"read-key", "--card", card, "--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        const json parsed = json::parse(r.out);
        EXPECT_EQ(parsed["result"], 0);
        EXPECT_EQ(parsed["meaning"], "success");
        EXPECT_EQ(parsed["fields"]["room"], "42");
        EXPECT_EQ(parsed["fields"]["from"], "98-12-24 15:00");
        EXPECT_EQ(parsed["fields"]["time_to"], "22:00");
        // --hotel was not given, so the hotel that reads back comes from the form's initial text.
        EXPECT_EQ(parsed["fields"]["hotel"], "333033");
        // 48 hex digits are the 24 record bytes, checksum included.
        EXPECT_EQ(parsed["record"].get<std::string>().size(), 48u);
    }
}

TEST_F(KeycardTest, ContactKeyWrittenAndReadBack) {
    // The contact image must be issued with new-card before write-key can open it.
    const Outcome issued = keycard({"new-card", "--card", "sle4442", "--serial", "0C0A0F0E"});
    ASSERT_EQ(issued.status, 0) << issued.err;
    const Outcome w =
        keycard({"write-key", "--card", "sle4442", "--hotel", " ABCDEF ", "--to", "98-12-14"});
    ASSERT_EQ(w.status, 0) << w.err;
    const Outcome r = keycard({"read-key", "--card", "sle4442"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  hotel        ABCDEF\n"), std::string::npos) << r.out;
}

TEST_F(KeycardTest, BadChecksumShowsTheBytesAndFails) {
    field().insert(issued_em4150());
    ASSERT_EQ(keycard({"write-key", "--card", "em4150", "--to", "98-12-14 12:00"}).status, 0);
    // Flipping one bit of a stored word spoils the record. read-key must then exit 1 and report
    // result 255, yet still include the fields, and name the checksum on stderr.
    field().modify<rfsim::Em4150>([](rfsim::Em4150& t) { t.word(4)[0] ^= 0x10; });
    const Outcome r = keycard({"read-key", "--card", "em4150", "--json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(json::parse(r.out)["result"], 255);
    EXPECT_TRUE(json::parse(r.out).contains("fields"));
    EXPECT_NE(r.err.find("checksum"), std::string::npos);
}

TEST_F(KeycardTest, DataCardsMarkedAndRead) {
    rfsim::Em4150 tag = issued_em4150();
    // Each data word gets its own index in byte 0, so a record read back shows which words it came
    // from.
    for (int w = 8; w <= 31; ++w)
        tag.word(w) = {static_cast<std::uint8_t>(w), 0, 0, 0};
    field().insert(tag);
    ASSERT_EQ(keycard({"mark-data-card", "--card", "em4150", "--sequence", "0"}).status, 0);
    EXPECT_EQ(field().get<rfsim::Em4150>()->word(3)[0], 0x0A);
    const Outcome r =
        keycard({"read-records", "--card", "em4150", "--first", "2", "--count", "3", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json parsed = json::parse(r.out);
    EXPECT_EQ(parsed["count"], 3);
    EXPECT_EQ(parsed["first"], 2);
    // With --first 2 the first record returned is built from words 12 and 13.
    EXPECT_EQ(parsed["records"][0], "0C0000000D000000"); // record 2 = words 12, 13

    // The contact data card is checked next. read-records is given no --first, yet it reports
    // first 4, the sequence given to mark-data-card.
    ASSERT_EQ(keycard({"new-card", "--card", "at24c64"}).status, 0);
    ASSERT_EQ(keycard({"mark-data-card", "--card", "at24c64", "--sequence", "4"}).status, 0);
    const Outcome c = keycard({"read-records", "--card", "at24c64", "--count", "10", "--json"});
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(json::parse(c.out)["count"], 0); // erased record count: no records
    EXPECT_EQ(json::parse(c.out)["first"], 4);
}

// Only COM1 can be the found port, because SetUp points COM2 to COM4 at a nonexistent path.
TEST_F(KeycardTest, FindReader) {
    const Outcome o = keycard({"find-reader", "--json"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(json::parse(o.out)["port"], "COM1");
}

// The hotel's room number places the key: 1205 by the rule is area 1, floor
// 12, room 5. A dry run takes an expired validity: it touches no card.
TEST_F(KeycardTest, RoomNumberPlacesTheKey) {
    field().insert(issued_em4150());
    const Outcome w = keycard(
        {"write-key", "--card", "em4150", "--to", "98-12-14", "--room-number", "1205", "--json"});
    ASSERT_EQ(w.status, 0) << w.err;
    const json written = json::parse(w.out);
    EXPECT_EQ(written["room_number"], "1205");
    const json read = json::parse(keycard({"read-key", "--card", "em4150", "--json"}).out);
    EXPECT_EQ((std::tuple{read["fields"]["area"], read["fields"]["floor"], read["fields"]["room"]}),
              (std::tuple{json("1"), json("12"), json("5")}));

    // The request log is cleared so that the dry run's empty check sees only its own traffic.
    server_->clear_requests();
    const Outcome dry = keycard({"write-key", "--card", "em4150", "--dry-run", "--room-number",
                                 "1205", "--to", "20-01-03 12:00"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_TRUE(server_->requests().empty());
}

// Each case gives the exit status, a text stderr must contain, and requires that no request
// reached the reader. An empty message matches any stderr, because find("") returns 0.
TEST_F(KeycardTest, BadInputIsNamedBeforeAnyCardAccess) {
    field().insert(issued_em4150());
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    // Status 2 marks bad input, caught before any reader is opened. Status 3 marks a reader or
    // card that cannot be reached.
    const Case cases[] = {
        {"room_overflow",
         {"write-key", "--card", "em4150", "--to", "98-12-14", "--room", "256"},
         2,
         "--room '256': field room number: Overflow"},
        {"card_type_negative",
         {"write-key", "--card", "em4150", "--to", "98-12-14", "--card-type", "-1"},
         2,
         "--card-type '-1': field card type: Overflow"},
        {"floor_count_text",
         {"write-key", "--card", "em4150", "--to", "98-12-14", "--floor-count", "abc"},
         2,
         "--floor-count 'abc': field further floors / sub-room number: Type mismatch"},
        {"not_a_date",
         {"write-key", "--card", "em4150", "--to", "98-12-14", "--from", "26-02-30 10:00"},
         2,
         "--from '26-02-30 10:00': field start of validity: Type mismatch"},
        {"year_out_of_range",
         {"write-key", "--card", "em4150", "--to", "1999-12-14 12:00"},
         2,
         "--to '1999-12-14 12:00': field valid_to: year 1999 is outside 2000 to 2099"},
        {"hotel_too_short",
         {"write-key", "--card", "em4150", "--to", "98-12-14", "--hotel", "3330"},
         2,
         "--hotel '3330': field hotel: must be six hexadecimal digits"},
        {"end_of_validity_missing",
         {"write-key", "--card", "em4150", "--room", "12"},
         2,
         "--to is required"},
        {"expired",
         {"write-key", "--card", "em4150", "--from", "20-01-01 14:00", "--to", "20-01-03 12:00"},
         2,
         "--to '20-01-03 12:00': field valid_to: 2020-01-03T12:00 has passed"},
        {"room_number_beside_room",
         {"write-key", "--card", "em4150", "--to", "98-12-14", "--room-number", "1205", "--room",
          "5"},
         2,
         "--room-number and --room both place the key"},
        {"room_number_the_rule_cannot_place",
         {"write-key", "--card", "em4150", "--to", "98-12-14", "--room-number", "1200"},
         2,
         "--room-number '1200': not a room number of the rule"},
        {"rooms_file_missing",
         {"write-key", "--card", "em4150", "--to", "98-12-14", "--room-number", "1205", "--rooms",
          "/nonexistent/rooms.csv"},
         2,
         "--rooms: /nonexistent/rooms.csv: cannot read the rooms file"},
        {"count_out_of_range",
         {"read-records", "--card", "em4150", "--count", "1016"},
         2,
         "--count 1016: must lie in 0 to 1015"},
        {"negative_wait", {"read-key", "--card", "em4150", "--wait", "-1"}, 2, ""},
        {"unknown_card", {"write-key", "--card", "mifare"}, 2, "unknown card 'mifare'"},
        {"records_on_a_key_card_kind", {"read-records", "--card", "t5557"}, 2, "unknown card"},
        {"bad_port", {"read-key", "--card", "em4150", "--port", "COM0"}, 2, "COM1 to COM9"},
        {"missing_reader",
         {"read-key", "--card", "em4150", "--port", "COM2"},
         3,
         "cannot open COM2"},
        {"missing_card_image", {"read-key", "--card", "sle4442"}, 3, "no card"},
        {"no_subcommand", {}, 2, ""},
    };
    for (const auto& c : cases) {
        // The log is cleared before each case, so a request can only be blamed on the case that
        // sent it.
        server_->clear_requests();
        const Outcome o = keycard(c.args);
        EXPECT_EQ(o.status, c.status) << c.name << ": " << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << c.name << ": " << o.err;
        EXPECT_TRUE(server_->requests().empty()) << c.name;
    }
}

TEST_F(KeycardTest, CardFailuresGiveTheResultCode) {
    // The tag carries a password other than the one init-tag would give, so the write is refused
    // by the card.
    field().insert(rfsim::Em4150(kSerial, {1, 1, 1, 1})); // not this installation's password
    const Outcome w = keycard({"write-key", "--card", "em4150", "--to", "98-12-14", "--json"});
    EXPECT_EQ(w.status, 1);
    EXPECT_EQ(json::parse(w.out)["result"], ZARVEL_STATUS_WRONG_PASSWORD);
    // A failed write reports verified as false and exits with status 1.
    EXPECT_EQ(json::parse(w.out)["verified"], false);
    EXPECT_NE(w.err.find("write-key failed: result 2"), std::string::npos) << w.err;
    field().remove();
    // No card: result 1 from the reader, exit status 3.
    const Outcome r = keycard({"read-key", "--card", "em4150"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("result 1"), std::string::npos) << r.err;
}

// This test first confirms that verification is on by default, then checks the JSON of a write
// with --no-verify.
TEST_F(KeycardTest, WriteKeyVerifiesUnlessToldNot) {
    field().insert(issued_em4150());
    const Outcome w = keycard({"write-key", "--card", "em4150", "--to", "98-12-14", "--json"});
    ASSERT_EQ(w.status, 0) << w.err;
    json parsed = json::parse(w.out);
    EXPECT_EQ(parsed["verify"], true);
    EXPECT_EQ(parsed["verified"], true);
    EXPECT_EQ(parsed["card_uid"], "0C0A0F0E");
    // --from defaults to the current minute, not the form's 2006 text.
    EXPECT_EQ(parsed["fields"]["from"].get<std::string>().substr(0, 2), "26") << parsed.dump();

    server_->clear_requests();
    const Outcome n =
        keycard({"write-key", "--card", "em4150", "--to", "98-12-14", "--no-verify", "--json"});
    ASSERT_EQ(n.status, 0) << n.err;
    parsed = json::parse(n.out);
    EXPECT_EQ(parsed["verify"], false);
    EXPECT_EQ(parsed["verified"], false);
    // Every frame sent during the --no-verify write is checked against the prefix that the
    // assertion message names as the read-back request.
    for (const auto& frame : server_->requests())
        EXPECT_NE(frame.substr(0, 5), "~0022") << "no read-back with --no-verify";
}

TEST_F(KeycardTest, WaitsForTheCard) {
    const rfsim::Em4150 tag = issued_em4150();
    // The tag is captured by value, and the thread inserts it half a second after the write starts
    // waiting. join comes before the assertions, so the thread is finished before the test
    // continues.
    std::thread present([this, tag] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        field().insert(tag);
    });
    const Outcome w =
        keycard({"write-key", "--card", "em4150", "--to", "98-12-14", "--wait", "10", "--json"});
    present.join();
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(json::parse(w.out)["verified"], true);

    field().remove();
    // --wait is in seconds, and fractions are allowed: 0.3 waits 300 ms, as the stderr text shows.
    const Outcome none = keycard({"read-key", "--card", "em4150", "--wait", "0.3"});
    EXPECT_EQ(none.status, 3);
    EXPECT_NE(none.err.find("no card presented within 300 ms"), std::string::npos) << none.err;
}

TEST_F(KeycardTest, HeaderOnlyRecordReadChecksTheCard) {
    field().insert(issued_em4150());
    // Even with --count 0, read-records reads the card's header. On a key tag that is not marked
    // it exits 1, reports result 50 and says "not a data card".
    const Outcome r = keycard({"read-records", "--card", "em4150", "--count", "0", "--json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(json::parse(r.out)["result"], 50);
    EXPECT_NE(r.err.find("not a data card"), std::string::npos) << r.err;
}

TEST_F(KeycardTest, VersionAndLinks) {
    const Outcome v = keycard({"--version"});
    EXPECT_EQ(v.status, 0);
    // rfind with position 0 only matches at the start, so this is a prefix test on the version
    // line.
    EXPECT_EQ(v.out.rfind("keycard ", 0), 0u) << v.out;

    // Only the libraries' public shared objects: no internal archive of
    // Brisal or the contact reader is linked in.
    std::string symbols;
    // nm -C lists the binary's symbols with demangled names. If popen fails the text stays empty,
    // and the ASSERT below catches that.
    if (FILE* p = popen((std::string("nm -C ") + KEYCARD_PATH).c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            symbols.append(buf, n);
        pclose(p);
    }
    ASSERT_FALSE(symbols.empty());
    for (const char* internal : {"brisal::", "mwic::", "derive_password", "current_seeds"})
        EXPECT_EQ(symbols.find(internal), std::string::npos) << internal;
    std::string needed;
    // readelf -d lists the dynamic section, where every shared library the binary needs is named.
    // If popen fails each library check below fails.
    if (FILE* p = popen((std::string("readelf -d ") + KEYCARD_PATH).c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            needed.append(buf, n);
        pclose(p);
    }
    for (const char* library : {"libbrisal.so", "libzarvel.so", "libmwic_32.so"})
        EXPECT_NE(needed.find(library), std::string::npos) << library;
}
