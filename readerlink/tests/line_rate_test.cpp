// Line rates and parity applied to a real pseudo-terminal and read back, and
// the reply deadline that follows the rate on a slow, paced line.
#include <termios.h>

#include <vector>

#include "line_rate_probe.h"
#include "sim_fixture.h"

namespace {

TEST_F(SimulatorTest, EveryRateIsSetOrTheOpenFails) {
    // The B* rates, and rates only termios2 can set.
    const long rates[] = {50,     75,     110,    300,     600,     1200,    2400,
                          4800,   9600,   14400,  19200,   28800,   31250,   38400,
                          56000,  57600,  76800,  115200,  128000,  230400,  250000,
                          460800, 921600, 500000, 1000000, 1500000, 3000000, 4000000};
    closecomm(handle_);
    for (const long rate : rates) {
        handle_ = auto_init(0, static_cast<int32_t>(rate));
        ASSERT_GT(handle_, 0) << rate;
        EXPECT_EQ(output_rate(handle_), rate);
        EXPECT_EQ(input_rate(handle_), rate);
        closecomm(handle_);
    }
    // And through a full port string.
    handle_ = opencomm("COM1:14400,N,8,1");
    ASSERT_GT(handle_, 0);
    EXPECT_EQ(output_rate(handle_), 14400);
}

TEST_F(SimulatorTest, RatesThatCannotBeSetFailTheOpen) {
    closecomm(handle_);
    struct Case {
        const char* name;
        int32_t handle;
    };
    const Case cases[] = {
        {"zero", auto_init(0, 0)},
        {"negative", auto_init(0, -9600)},
        {"zero_string", opencomm("COM1:0,N,8,1")},
        {"beyond_32_bits", opencomm("COM1:99999999999,N,8,1")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.handle, -1) << c.name;
    handle_ = auto_init(0, 9600); // a settable rate opens again
    EXPECT_GT(handle_, 0);
}

// A pseudo-terminal always clears PARENB (and forces 8 data bits), so the
// flags that tell the parities apart are checked: PARODD and CMSPAR.
TEST_F(SimulatorTest, ParityLetters) {
    closecomm(handle_);
    handle_ = -1;
    struct Case {
        const char* port_string;
        tcflag_t flags;
    };
    const Case cases[] = {
        {"COM1:9600,N,8,1", 0},      {"COM1:9600,E,8,1", 0},
        {"COM1:9600,O,8,1", PARODD}, {"COM1:9600,M,8,1", PARODD | CMSPAR},
        {"COM1:9600,S,8,1", CMSPAR}, {"COM1:9600,s,8,1", CMSPAR},
        {"COM1:9600,N,8,1", 0}, // nothing of the last parity stays
    };
    for (const auto& c : cases) {
        const int32_t handle = opencomm(c.port_string);
        ASSERT_GT(handle, 0) << c.port_string;
        termios tio{};
        ASSERT_EQ(tcgetattr(handle, &tio), 0);
        EXPECT_EQ(tio.c_cflag & (PARODD | CMSPAR), c.flags) << c.port_string;
        closecomm(handle);
    }
}

// The longest reply, 264 characters, on a line paced at 450 baud takes
// about 5.9 s: more than the least deadline, well within the one 450 baud
// gives.
TEST_F(SimulatorTest, LongestReplyOnASlowLine) {
    closecomm(handle_);
    constexpr long kBaud = 450;
    handle_ = auto_init(0, kBaud);
    ASSERT_GT(handle_, 0);
    server_->set_pacing(kBaud);
    std::vector<std::uint8_t> data(127);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(0xA0 ^ i);
    const std::string reply = frame(0, data);
    ASSERT_EQ(reply.size(), static_cast<std::size_t>(ZARVEL_LONGEST_REPLY_CHARS));
    reply_with(reply);
    std::vector<std::uint8_t> buffer(127);
    int32_t result = -99;
    const auto ms = elapsed_ms([&] { result = rd_4150(handle_, 0, 127, buffer.data()); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(buffer, data);
    EXPECT_GT(ms, ZARVEL_REPLY_DEADLINE_MS) << "the line was not paced";
}

} // namespace
