#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>

#include "rfsim.h"

namespace rfsim {
namespace {

using Clock = LinePacing::Clock;

// Longest single sleep, so a stopping server is never held up for long at a
// slow baud rate.
constexpr std::chrono::milliseconds kSleepSlice{20};

// Sleeps until `when` on the monotonic clock (absolute, so late wake-ups do
// not add up over a reply). Returns false when `stop` was set meanwhile.
bool sleep_until(Clock::time_point when, const std::atomic<bool>& stop) {
    for (;;) {
        if (stop) return false;
        const auto now = Clock::now();
        if (now >= when) return true;
        const auto until = std::min(when, now + kSleepSlice);
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        // steady_clock is CLOCK_MONOTONIC with libstdc++ on Linux.
        const int r = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        if (r != 0 && r != EINTR) return !stop; // cannot sleep: carry on unpaced
    }
}

bool write_byte(int fd, char c) {
    for (;;) {
        const ssize_t n = ::write(fd, &c, 1);
        if (n == 1) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

} // namespace

void LinePacing::set_baud(long baud) {
    if (baud < 0 || baud > kMaxBaud)
        throw std::invalid_argument("baud rate must lie in 0 (no pacing) to " +
                                    std::to_string(kMaxBaud) + ", got " + std::to_string(baud));
    baud_ = baud;
}

std::chrono::nanoseconds LinePacing::byte_time(long baud) {
    return std::chrono::nanoseconds(10'000'000'000LL / baud);
}

void LinePacing::received(std::size_t count) {
    const long baud = baud_.load();
    if (baud <= 0 || count == 0) return;
    // A chunk read now started arriving no later than now; bytes still
    // "on the wire" from an earlier chunk come first.
    const auto start = std::max(Clock::now(), rx_end_);
    rx_end_ = start + static_cast<long long>(count) * byte_time(baud);
}

bool LinePacing::send(int fd, std::string_view bytes, const std::atomic<bool>& stop) {
    const long baud = baud_.load();
    const auto per_byte = byte_time(baud > 0 ? baud : kMaxBaud);
    // The kernel may wake a sleeping thread up to its timer slack (50 us by
    // default) late; the last byte of each reply would carry that. Only the
    // serving thread calls this, so only its slack changes.
    static thread_local const bool tight = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
    (void)tight;
    auto slot = std::max({Clock::now(), rx_end_, tx_end_});
    for (const char c : bytes) {
        slot += per_byte;
        if (!sleep_until(slot, stop)) return false;
        if (!write_byte(fd, c)) return false;
    }
    tx_end_ = slot;
    return true;
}

void PtyServer::set_pacing(long baud) {
    pacing_.set_baud(baud);
}

} // namespace rfsim
