// The line faults on a server's line, through the reader library: the
// server feeds what it reads through them and sends its replies through them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "rfsim.h"
#include "zarvel.h"

using namespace rfsim;

TEST(LineFaultsOnALine, TheTagIsLiftedBetweenTheLoginAndTheWrite) {
    PtyServer server;
    const Bytes4 password = {0x12, 0x34, 0x56, 0x00};
    server.field().insert(Em4150({0x1A, 0x2B, 0x3C, 0x4D}, password));
    auto line = std::make_shared<LineFaults>(
        LineFaultSettings{.tag_leave = 1, .away_min = 1, .away_max = 1});
    server.set_line_faults(line);
    setenv("ZARVEL_COM1", server.slave_path().c_str(), 1);
    const int32_t handle = auto_init(0, 9600);
    ASSERT_GT(handle, 0);

    const uint8_t record[4] = {1, 2, 3, 4};
    EXPECT_EQ(csc_4150(handle, password.data()), ZARVEL_OK);
    EXPECT_EQ(wr_4150(handle, 3, 4, record), ZARVEL_STATUS_NO_TAG); // lifted
    // Back, but without its login: the write is refused until the next one.
    EXPECT_EQ(wr_4150(handle, 3, 4, record), ZARVEL_STATUS_WRITE_REFUSED);
    server.set_line_faults(nullptr);
    EXPECT_EQ(csc_4150(handle, password.data()), ZARVEL_OK);
    EXPECT_EQ(wr_4150(handle, 3, 4, record), ZARVEL_OK);
    closecomm(handle);

    const auto c = line->counts();
    EXPECT_EQ(c.requests_sent, 3u);
    EXPECT_EQ(c.replies, 3u);
    EXPECT_EQ(c.tag_departures, 1u);
    EXPECT_EQ(c.tag_returns, 1u);
    EXPECT_EQ(server.field().get<Em4150>()->word(3), (Bytes4{1, 2, 3, 4}));
}

TEST(LineFaultsOnALine, TheReaderGetsTheGarbledBytes) {
    PtyServer server;
    auto line = std::make_shared<LineFaults>(
        LineFaultSettings{.seed = 11, .to_reader = {.insert = 0.3, .flip = 0.3}});
    server.set_line_faults(line);
    setenv("ZARVEL_COM1", server.slave_path().c_str(), 1);
    const int32_t handle = auto_init(0, 9600);
    ASSERT_GT(handle, 0);
    // Whatever the reader makes of it (a refusal, or silence and a time-out),
    // it received the garbled bytes, not the request.
    const int32_t result = turn_off(handle);
    closecomm(handle);
    EXPECT_NE(result, 0);
    const auto c = line->counts();
    EXPECT_EQ(c.requests_sent, 1u);
    EXPECT_EQ(c.requests_altered, 1u);
    EXPECT_EQ(server.received().size(), 10 + c.to_reader.inserted - c.to_reader.dropped);
    EXPECT_NE(server.received(), "~00260028\r");
}
