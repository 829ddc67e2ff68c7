// The simulator's line pacing, which the wire-time figures rest on: a paced
// reply never comes sooner than the request's and the reply's wire time, its
// bytes go out one by one, and a stopping server is not held up by a slow
// line. Times are checked as lower bounds (a loaded machine only makes things
// later); the two upper bounds leave a wide margin.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "rfsim.h"
#include "zarvel.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration;
using Ms = duration<double, std::milli>;

// readersta: 10 request bytes, a reply with 3 data bytes (16 bytes).
constexpr const char kReadersta[] = "~0029002B\r";
constexpr std::size_t kReplyBytes = 16;

// A raw client on the server's pseudo-terminal.
class RawClient {
  public:
    explicit RawClient(const rfsim::PtyServer& server) {
        fd_ = ::open(server.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error("cannot open the pseudo-terminal");
        termios tio{};
        tcgetattr(fd_, &tio);
        cfmakeraw(&tio);
        tcsetattr(fd_, TCSANOW, &tio);
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void write(const std::string& bytes) {
        ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Reads one byte at a time until CR or time-out; returns the arrival
    // time of each byte.
    std::vector<Clock::time_point> read_frame(std::string& frame, int timeout_ms = 3000) {
        std::vector<Clock::time_point> at;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0) return at;
            char c = 0;
            if (::read(fd_, &c, 1) != 1) return at;
            at.push_back(Clock::now());
            frame += c;
            if (c == '\r') return at;
        }
    }

    // Reads `count` bytes (or fewer on time-out).
    void read_bytes(std::string& out, std::size_t count) {
        while (out.size() < count) {
            pollfd p{fd_, POLLIN, 0};
            char c = 0;
            if (poll(&p, 1, 3000) <= 0 || ::read(fd_, &c, 1) != 1) return;
            out += c;
        }
    }
    // Bytes waiting to be read.
    int available() const {
        int n = 0;
        ioctl(fd_, FIONREAD, &n);
        return n;
    }

  private:
    int fd_ = -1;
};

double byte_ms(long baud) {
    return 10'000.0 / static_cast<double>(baud);
}

TEST(Pacing, ReplyComesNoSoonerThanTheWireTime) {
    for (const long baud : {9600L, 2400L}) {
        rfsim::PtyServer server;
        server.set_pacing(baud);
        RawClient client(server);
        const auto start = Clock::now();
        client.write(kReadersta);
        std::string frame;
        const auto at = client.read_frame(frame);
        ASSERT_EQ(frame.size(), kReplyBytes) << frame;
        // First byte: the request's 10 bytes and the byte itself.
        EXPECT_GE(Ms(at.front() - start).count(), 11 * byte_ms(baud)) << baud;
        EXPECT_GE(Ms(at.back() - start).count(), 26 * byte_ms(baud)) << baud;
    }
}

TEST(Pacing, ReplyBytesGoOutOneByOne) {
    // At 1200 baud the rest of the reply takes 125 ms: only a client held
    // up that long would find it all there with the first byte.
    rfsim::PtyServer server;
    server.set_pacing(1200);
    RawClient client(server);
    client.write(kReadersta);
    std::string first;
    client.read_bytes(first, 1);
    ASSERT_EQ(first, "~");
    EXPECT_LT(client.available(), static_cast<int>(kReplyBytes) - 1);
    std::string rest;
    client.read_frame(rest);
    EXPECT_EQ(first.size() + rest.size(), kReplyBytes);
}

TEST(Pacing, ARequestWrittenInPiecesIsTimedFromItsLastPiece) {
    rfsim::PtyServer server;
    server.set_pacing(9600);
    RawClient client(server);
    const std::string request = kReadersta;
    client.write(request.substr(0, 4));
    usleep(30'000); // far longer than the first piece's wire time
    const auto second = Clock::now();
    client.write(request.substr(4));
    std::string frame;
    const auto at = client.read_frame(frame);
    ASSERT_EQ(frame.size(), kReplyBytes) << frame;
    // The last 6 request bytes still had to cross the line.
    EXPECT_GE(Ms(at.front() - second).count(), 7 * byte_ms(9600));
}

TEST(Pacing, KeyExchangesThroughTheLibraryTakeTheirWireTime) {
    rfsim::PtyServer server;
    server.set_pacing(9600);
    setenv("ZARVEL_COM1", server.slave_path().c_str(), 1);
    const std::int32_t handle = auto_init(0, 9600);
    ASSERT_GT(handle, 0);
    std::int32_t first = 0, second = 0, third = 0;
    const auto start = Clock::now();
    EXPECT_EQ(readersta(handle, &first, &second, &third), 0);
    EXPECT_EQ(turn_off(handle), 0); // 10 + 10 bytes
    const double took = Ms(Clock::now() - start).count();
    closecomm(handle);
    EXPECT_GE(took, (26 + 20) * byte_ms(9600));
}

TEST(Pacing, UnpacedByDefaultAndOffAgainWithZero) {
    rfsim::PtyServer server;
    RawClient client(server);
    for (const bool switched_off : {false, true}) {
        if (switched_off) {
            server.set_pacing(9600);
            server.set_pacing(0);
        }
        client.write(kReadersta);
        // Written in one go: when the first byte is there, so is the rest.
        std::string first;
        client.read_bytes(first, 1);
        ASSERT_EQ(first, "~");
        EXPECT_EQ(client.available(), static_cast<int>(kReplyBytes) - 1) << switched_off;
        std::string rest;
        client.read_frame(rest);
    }
}

TEST(Pacing, RatesOutOfRangeAreRefused) {
    rfsim::PtyServer server;
    for (const long baud : {-1L, rfsim::LinePacing::kMaxBaud + 1})
        EXPECT_THROW(server.set_pacing(baud), std::invalid_argument) << baud;
    EXPECT_NO_THROW(server.set_pacing(rfsim::LinePacing::kMaxBaud));
    EXPECT_NO_THROW(server.set_pacing(1));
}

TEST(Pacing, AStoppingServerIsNotHeldUpByASlowLine) {
    auto server = std::make_unique<rfsim::PtyServer>();
    server->set_pacing(10); // one byte a second: the reply would take 26 s
    RawClient client(*server);
    client.write(kReadersta);
    usleep(50'000);
    const auto start = Clock::now();
    server.reset();
    EXPECT_LT(Ms(Clock::now() - start).count(), 1000.0);
}

} // namespace
