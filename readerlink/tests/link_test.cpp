// The reader link over a real pseudo-terminal to the reader simulator:
// bytes on the line, reply handling, reader control, ports.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "sim_fixture.h"

using rfsim::Faults;

// Each row checks the exact bytes a command puts on the line: '~', four hex digits of command
// code, two of payload length in characters, the payload, then two checksum digits and a CR. The
// checksum is the low byte of the summed characters after '~': for turn_off, "002600" sums to 296,
// and 296 & 0xFF = 0x28.
TEST_F(SimulatorTest, WorkedExamplesOnTheLine) {
    struct Case {
        const char* name;
        int32_t (*call)(int32_t);
        const char* line;
    };
    const Case cases[] = {
        {"turn_off", [](int32_t h) { return turn_off(h); }, "~00260028\r"},
        {"turn_on", [](int32_t h) { return turn_on(h); }, "~00250027\r"},
        {"beep_10", [](int32_t h) { return dv_beep(h, 10); }, "~0027020A9C\r"},
        {"beep_256", [](int32_t h) { return dv_beep(h, 256); }, "~002702108C\r"},
        {"beep_minus_1", [](int32_t h) { return dv_beep(h, -1); }, "~002702FFB7\r"},
        {"readersta",
         [](int32_t h) {
             // Only two outputs are given: readersta is expected to run with a null third pointer.
             int32_t a, b;
             return readersta(h, &a, &b, nullptr);
         },
         "~0029002B\r"},
    };
    for (const auto& c : cases) {
        // Cleared for each row so that received() holds only this command's request.
        server_->clear_requests();
        EXPECT_EQ(c.call(handle_), 0) << c.name;
        EXPECT_EQ(server_->received(), c.line) << c.name;
    }
}

// Each row: what the simulator does to its reply, and what turn_off /
// dv_beep / readersta then return.
struct LineCase {
    const char* name;
    Faults faults;
    int32_t result;
};

// Runs each LineCase row against dv_beep, with the simulator applying the row's faults to its
// reply.
class ReplyFaults : public SimulatorTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ReplyFaults, OnDvBeep) {
    server_->set_faults(GetParam().faults);
    EXPECT_EQ(dv_beep(handle_, 1), GetParam().result);
}

// Lets gtest print a row by its name alone.
void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

// Starts from default Faults and applies one setter, so each row changes only the fields it names.
Faults with(void (*set)(Faults&)) {
    Faults f;
    set(f);
    return f;
}

// Rows expect 0 when the reply can still be read out, the reader's own status when it sends one (5
// here), and 34 when the reply cannot be used. The worked example reply passes because beep
// accepts its two data bytes.
INSTANTIATE_TEST_SUITE_P(
    Line, ReplyFaults,
    ::testing::Values(
        LineCase{"clean", {}, 0},
        LineCase{"worked_example_reply", with([](Faults& f) { f.raw_reply = "~0000041234EE\r"; }),
                 0},
        LineCase{"noise_before", with([](Faults& f) { f.noise_before = "junk\r~00"; }), 0},
        LineCase{"restarted_frame", with([](Faults& f) { f.restart = true; }), 0},
        LineCase{"stray_char", with([](Faults& f) { f.stray_char = true; }), 0},
        LineCase{"stray_pair", with([](Faults& f) { f.stray_pair = true; }), 34},
        LineCase{"bad_checksum", with([](Faults& f) { f.bad_checksum = true; }), 34},
        LineCase{"lower_case_checksum", with([](Faults& f) {
                     f.extra_data = 2; // beep accepts 2 bytes; E0 E1 has letters
                     f.lower_case_checksum = true;
                 }),
                 34},
        LineCase{"more_data_than_expected", with([](Faults& f) { f.extra_data = 3; }), 34},
        LineCase{"byte_limit",
                 with([](Faults& f) { f.raw_reply = "~0000FE" + std::string(60, '3'); }), 34},
        LineCase{"reader_status", with([](Faults& f) { f.raw_reply = "~00050025\r"; }), 5},
        // slow rows: each waits for one read time-out
        LineCase{"silent", with([](Faults& f) { f.silent = true; }), 34},
        LineCase{"cr_before_checksum", with([](Faults& f) { f.raw_reply = "~000000\r"; }), 34},
        LineCase{"no_cr_accepted_after_timeout", with([](Faults& f) { f.no_cr = true; }), 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The body carries length 06, so six characters of data: a5, B4 and C3. The checksum is worked out
// over the characters as sent, so a5 counts in the sum even though it decodes to 0.
TEST_F(SimulatorTest, LowerCaseDataIsSummedAndDecodesAsZero) {
    Faults f;
    f.raw_reply = "~000006a5B4C3" + std::string("XX");
    // work out the checksum of the body as sent
    std::string body = "000006a5B4C3";
    unsigned sum = 0;
    for (char c : body)
        sum += static_cast<unsigned char>(c);
    char cs[3];
    std::snprintf(cs, sizeof cs, "%02X", sum & 0xFF);
    // The frame sent is '~', the body, its two upper-case checksum digits and a CR.
    f.raw_reply = "~" + body + cs + "\r";
    server_->set_faults(f);
    int32_t first = 0, second = 0, third = 0;
    // readersta puts the first data byte in the second output and joins the next two, high byte
    // first, into the third.
    EXPECT_EQ(readersta(handle_, &first, &second, &third), 0);
    EXPECT_EQ(second, 0x00); // a5 decodes as 0
    EXPECT_EQ(third, 0xB4C3);
}

// Runs once with a device that babbles noise and once with one that babbles frames. Either way
// turn_off must give up with 34 close to the overall reply deadline; the window allows 50 ms early
// and up to 1 s late.
TEST_F(SimulatorTest, OverallDeadlineStopsABabblingDevice) {
    for (bool frames : {false, true}) {
        Faults f;
        f.babble = !frames;
        f.babble_frames = frames;
        server_->set_faults(f);
        int32_t result = 0;
        const auto ms = elapsed_ms([&] { result = turn_off(handle_); });
        EXPECT_EQ(result, 34);
        EXPECT_GE(ms, ZARVEL_REPLY_DEADLINE_MS - 50);
        EXPECT_LE(ms, ZARVEL_REPLY_DEADLINE_MS + 1000);
    }
}

TEST_F(SimulatorTest, PurgeDropsALateReplyOfTheLastExchange) {
    // A reply the client never read is waiting; the next exchange must not
    // take it for its own.
    Faults f;
    // Two status-5 replies to one request: the first answers this turn_off, and the second is left
    // waiting on the line.
    f.raw_reply = "~00050025\r~00050025\r";
    server_->set_faults(f);
    EXPECT_EQ(turn_off(handle_), 5);
    server_->set_faults({});
    // Gives the stale reply time to arrive before the next exchange starts, so it has to be
    // dropped rather than merely not yet sent.
    usleep(50 * 1000);
    // 0 shows that the stale status-5 frame was discarded and the clean reply was read.
    EXPECT_EQ(turn_off(handle_), 0);
}

struct StateCase {
    const char* name;
    std::string reply;
    bool third_pointer;
    int32_t result, second, third;
};

// In three_bytes, third is 0x01 * 256 + 0x02 = 258. A nonzero status still fills the outputs and
// is returned. Any count other than three data bytes gives -1 with second and third set to 0. A
// null third pointer is never written. first is 513 in every row.
TEST_F(SimulatorTest, ReaderstaOutputs) {
    const StateCase cases[] = {
        {"three_bytes", frame(0, {0x05, 0x01, 0x02}), true, 0, 5, 258},
        {"nonzero_status_fills", frame(9, {0xFF, 0xFF, 0xFE}), true, 9, 255, 65534},
        {"two_bytes", frame(0, {0x05, 0x01}), true, -1, 0, 0},
        {"no_bytes", frame(0, {}), true, -1, 0, 0},
        {"too_many", frame(0, {1, 2, 3, 4}), true, -1, 0, 0},
        {"null_third", frame(0, {0x07, 0x01, 0x02}), false, 0, 7, -99},
    };
    for (const auto& c : cases) {
        reply_with(c.reply);
        int32_t first = -99, second = -99, third = -99;
        EXPECT_EQ(readersta(handle_, &first, &second, c.third_pointer ? &third : nullptr), c.result)
            << c.name;
        EXPECT_EQ(first, 513) << c.name;
        EXPECT_EQ(second, c.second) << c.name;
        EXPECT_EQ(third, c.third) << c.name;
    }
}

// Handle 9999 fails the write: -1, with first set to 513 and the other two outputs set to 0, as
// for a reply of the wrong size.
TEST_F(SimulatorTest, ReaderstaWhenTheWriteFails) {
    int32_t first = 0, second = 7, third = 7;
    EXPECT_EQ(readersta(9999, &first, &second, &third), -1);
    EXPECT_EQ(first, 513);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(third, 0);
}

// Both commands return -1 when the request cannot be written.
TEST_F(SimulatorTest, WriteFailureOnABadHandle) {
    server_->clear_requests();
    EXPECT_EQ(turn_off(9999), -1);
    EXPECT_EQ(dv_beep(9999, 1), -1);
}

// A frame with one data byte fails the commands that take no data with 34, even though its status
// is 0.
TEST_F(SimulatorTest, ReplyCarryingDataFailsNoDataCommands) {
    reply_with(frame(0, {0x01}));
    EXPECT_EQ(turn_on(handle_), 34);
    EXPECT_EQ(turn_off(handle_), 34);
}

// The fixture's open at 9600 gives 8 data bits, no parity, one stop bit, no hardware or software
// flow control, and non-canonical input without echo.
TEST_F(SimulatorTest, LineSettings) {
    termios tio{};
    ASSERT_EQ(tcgetattr(handle_, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);
    closecomm(handle_);
    // A string that sets only the baud rate keeps the other members.
    handle_ = opencomm("COM1:19200");
    ASSERT_GT(handle_, 0);
    ASSERT_EQ(tcgetattr(handle_, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B19200));
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
}

// While the fixture holds COM1, both open paths fail with -1. closecomm of the held handle returns
// nonzero, and then COM1 opens again.
TEST_F(SimulatorTest, ExclusiveOpen) {
    EXPECT_EQ(auto_init(0, 9600), -1);
    EXPECT_EQ(opencomm("COM1:9600,N,8,1"), -1);
    EXPECT_NE(closecomm(handle_), 0);
    handle_ = auto_init(0, 9600);
    EXPECT_GT(handle_, 0);
}

// Each open gives -1: a device path that does not exist, indexes the library does not map, a port
// string that is too short, one that is not a COM port, COM0, and null.
TEST(Ports, OpenFailures) {
    setenv("ZARVEL_COM1", "/nonexistent/port", 1);
    struct Case {
        const char* name;
        int32_t result;
    };
    const Case cases[] = {
        {"missing_device", auto_init(0, 9600)},
        {"negative_index", auto_init(-1, 9600)},
        {"index_9_would_name_COM1", auto_init(9, 9600)},
        {"short_string", opencomm("CO")},
        {"not_a_com_port", opencomm("/dev/null")},
        {"com0", opencomm("COM0:9600,N,8,1")},
        {"null_string", opencomm(nullptr)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, -1) << c.name;
}

// A line that takes no byte of the request: every write call times out
// with nothing written. The command fails as a write failure, without
// waiting for a reply to a request that never went out.
TEST(Ports, RequestTheLineNeverTakesIsAWriteFailure) {
    // A bare pseudo-terminal with no simulator on the master side.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    // The test's own handle on the line, opened before the library's
    // exclusive open; through it the line's output is stopped.
    const int line = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(line, 0);
    setenv("ZARVEL_COM1", slave.c_str(), 1);
    const int32_t handle = auto_init(0, 9600);
    ASSERT_GT(handle, 0);
    // Suspends output on the terminal, so the library's writes of the request make no progress.
    ASSERT_EQ(tcflow(line, TCOOFF), 0);
    EXPECT_EQ(turn_off(handle), ZARVEL_WRITE_FAILED);
    uint8_t id[5] = {};
    EXPECT_EQ(rdid_4150(handle, id), ZARVEL_WRITE_FAILED);
    // Output is resumed before the handles are closed.
    tcflow(line, TCOON);
    closecomm(handle);
    close(line);
    close(master);
}

// Nonpositive handles return 0, while closing an open handle returns nonzero.
TEST(Ports, ClosecommOfNonPositiveHandles) {
    EXPECT_EQ(closecomm(0), 0);
    EXPECT_EQ(closecomm(-1), 0);
}

// COM1 never answers, COM2 and COM4 cannot open, and COM3 has a replying reader. The index comes
// back zero-based, so 2 names COM3.
TEST(Ports, AutoOpenFindsTheReaderOnTheThirdPort) {
    rfsim::PtyServer silent;
    Faults quiet;
    quiet.silent = true;
    silent.set_faults(quiet);
    rfsim::PtyServer reader;
    setenv("ZARVEL_COM1", silent.slave_path().c_str(), 1);
    setenv("ZARVEL_COM2", "/nonexistent/port", 1);
    setenv("ZARVEL_COM3", reader.slave_path().c_str(), 1);
    setenv("ZARVEL_COM4", "/nonexistent/port", 1);
    int32_t index = -7;
    const int32_t handle = auto_open(&index);
    ASSERT_GT(handle, 0);
    EXPECT_EQ(index, 2);
    // The probe is exactly the turn_off request, on each port that opened.
    EXPECT_EQ(silent.received(), "~00260028\r");
    EXPECT_EQ(reader.received(), "~00260028\r");
    // The silent port was closed again: it opens.
    const int32_t again = auto_init(0, 9600);
    EXPECT_GT(again, 0);
    closecomm(again);
    closecomm(handle);
}

// On failure auto_open writes nothing through the index pointer, so 77 remains.
TEST(Ports, AutoOpenWithNoReaderLeavesTheIndexAlone) {
    for (const char* var : {"ZARVEL_COM1", "ZARVEL_COM2", "ZARVEL_COM3", "ZARVEL_COM4"})
        setenv(var, "/nonexistent/port", 1);
    int32_t index = 77;
    EXPECT_EQ(auto_open(&index), -1);
    EXPECT_EQ(index, 77);
}

// What the library takes beyond its contract: a null read buffer runs the
// exchange and drops the data; a null out index still finds the reader.
TEST_F(SimulatorTest, NullReadBufferDropsTheData) {
    struct Case {
        const char* name;
        int32_t (*call)(int32_t);
        const char* request;
    };
    // Each row also checks the request's prefix. rd_4150(h, 3, 4) sends length 04 and payload
    // "0304", and rdpage_t5557(h, 0, 24) sends "0018", with 24 = 0x18.
    const Case cases[] = {
        {"rd_4150", [](int32_t h) { return rd_4150(h, 3, 4, nullptr); }, "~0022040304"},
        {"rdid_4150", [](int32_t h) { return rdid_4150(h, nullptr); }, "~002300"},
        {"rdpage_t5557", [](int32_t h) { return rdpage_t5557(h, 0, 24, nullptr); }, "~0223040018"},
    };
    for (const auto& c : cases) {
        reply_with(frame(0, {1, 2, 3, 4}));
        EXPECT_EQ(c.call(handle_), 0) << c.name;
        // rfind(prefix, 0) == 0 holds only when the request starts with the prefix.
        EXPECT_EQ(last_request().rfind(c.request, 0), 0u) << c.name << ": " << last_request();
    }
}

// auto_open has no place to report the index and still returns an open handle.
TEST(Ports, AutoOpenWithANullIndexStillFindsTheReader) {
    rfsim::PtyServer reader;
    setenv("ZARVEL_COM1", reader.slave_path().c_str(), 1);
    const int32_t handle = auto_open(nullptr);
    EXPECT_GT(handle, 0);
    closecomm(handle);
}
