// Pacing of the simulated reader's serial line: a pseudo-terminal moves bytes
// at once, a real line at the baud rate. With pacing on, the simulator acts
// as if each byte took 10 bit times (start bit, 8 data bits, stop bit) on the
// wire in both directions:
//   - a request is taken to arrive at the line's pace from the moment its
//     first byte was read, so the reader starts answering no earlier than
//     the request's own wire time after that;
//   - the reply goes out one byte per character time, each byte written when
//     its stop bit would have ended.
// The reader itself answers in no time. Included by rfsim.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace rfsim {

class LinePacing {
  public:
    using Clock = std::chrono::steady_clock;

    // 0 switches pacing off (bytes go out at once); otherwise the line's baud
    // rate, 1 to kMaxBaud. Throws std::invalid_argument for anything else.
    // May be called from any thread while a server runs.
    void set_baud(long baud);
    long baud() const { return baud_.load(); }
    bool on() const { return baud_.load() > 0; }

    static constexpr long kMaxBaud = 4'000'000;

    // The time one byte takes on the wire at `baud` (10 bits).
    static std::chrono::nanoseconds byte_time(long baud);

    // The serving thread reports `count` bytes just read from the line.
    void received(std::size_t count);

    // The serving thread writes `bytes` to `fd` at the line's pace, after the
    // last request has fully arrived and after any earlier reply has gone
    // out. Stops early, returning false, when `stop` is set or a write fails.
    bool send(int fd, std::string_view bytes, const std::atomic<bool>& stop);

  private:
    std::atomic<long> baud_{0};
    // Serving thread only: when the last byte received would have ended on
    // the wire, and when the last byte sent did.
    Clock::time_point rx_end_{};
    Clock::time_point tx_end_{};
};

} // namespace rfsim
