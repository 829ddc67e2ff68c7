// Wire-time harness: the wall time of a key write and a key read on EM4150
// and T5557 tags, through the exported functions over a real pseudo-terminal
// to the reader simulator pacing its line at the configured baud rate, set
// against the time the exchanged bytes need on the wire (10 bits a byte).
//
//   wire_bench [--reps N] [--baud B] [--unpaced] [--trace]
//
// For each operation it first makes one call and counts the bytes of every
// request and reply frame of it (the simulator's record of requests, the
// replies as the reader rendered them), then times N calls one by one.
// Prints one table row per operation, and for scripts a line "WIRE op bytes
// wire_ms mean_ms median_ms mean/wire median/wire" per operation. --trace adds each exchange's
// request and reply sizes, and when each request of the last call was
// answered. Exits 1 when a call fails.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "brisal.h"
#include "rfsim.h"
#include "zarvel.h"

namespace {

using Clock = std::chrono::steady_clock;

// The simulated reader, keeping the size of each reply frame it renders and
// when each request reached it.
class CountingReader : public rfsim::Reader {
  public:
    rfsim::Reply handle(const rfsim::Request& request) override {
        rfsim::Reply reply = rfsim::Reader::handle(request);
        std::lock_guard lock(mutex_);
        reply_bytes_.push_back(rfsim::render_reply(reply, rfsim::Faults{}).size());
        handled_at_.push_back(Clock::now());
        return reply;
    }
    std::vector<std::size_t> reply_bytes() const {
        std::lock_guard lock(mutex_);
        return reply_bytes_;
    }
    std::vector<Clock::time_point> handled_at() const {
        std::lock_guard lock(mutex_);
        return handled_at_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        reply_bytes_.clear();
        handled_at_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::size_t> reply_bytes_;
    std::vector<Clock::time_point> handled_at_;
};

using Record = std::array<std::uint8_t, 24>;

struct Operation {
    const char* name;
    bool em4150; // which tag goes in the field
    std::int32_t (*call)(std::int32_t, std::uint8_t*);
    std::vector<std::string> codes; // '~' and command code per request
};

struct Stats {
    double mean, median, p90, min, max;
};

Stats stats_of(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) {
        return ms[static_cast<std::size_t>(std::lround(q * static_cast<double>(ms.size() - 1)))];
    };
    const double sum = std::accumulate(ms.begin(), ms.end(), 0.0);
    return {sum / static_cast<double>(ms.size()), at(0.5), at(0.9), ms.front(), ms.back()};
}

int usage() {
    std::fprintf(stderr, "usage: wire_bench [--reps N] [--baud B] [--unpaced] [--trace]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    int reps = 200;
    long baud = 9600;
    bool paced = true;
    bool trace = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--reps" && i + 1 < argc)
            reps = std::atoi(argv[++i]);
        else if (a == "--baud" && i + 1 < argc)
            baud = std::atol(argv[++i]);
        else if (a == "--unpaced")
            paced = false;
        else if (a == "--trace")
            trace = true;
        else
            return usage();
    }
    if (reps < 1 || baud < 1 || baud > rfsim::LinePacing::kMaxBaud) return usage();
    std::uint8_t probe[BRISAL_KEY_RECORD_SIZE] = {};
    if (brisal_seal(probe) == BRISAL_SETTINGS_ERROR) {
        std::fprintf(stderr, "wire_bench: BRISAL_CRC8_SEED or BRISAL_CRC16_SEED is malformed\n");
        return 2;
    }

    auto reader = std::make_shared<CountingReader>();
    rfsim::PtyServer server(reader);
    server.set_pacing(paced ? baud : 0);
    setenv("ZARVEL_COM1", server.slave_path().c_str(), 1);
    const std::int32_t handle = auto_init(0, static_cast<std::int32_t>(baud));
    if (handle <= 0) {
        std::fprintf(stderr, "wire_bench: cannot open %s\n", server.slave_path().c_str());
        return 1;
    }

    const rfsim::Bytes4 serial = {0x1A, 0x2B, 0x3C, 0x4D};
    const Operation operations[] = {
        {"wrkey_4150", true, wrkey_4150, {"~0023", "~0020", "~0021"}},
        {"rdkey_4150", true, rdkey_4150, {"~0022"}},
        {"wrkey_t5557", false, wrkey_t5557, {"~0223", "~0220", "~0221"}},
        {"rdkey_t5557", false, rdkey_t5557, {"~0223"}},
    };
    const double byte_ms = 10.0 * 1000.0 / static_cast<double>(baud);

    std::printf("baud %ld, %s, %d calls each; times in ms\n", baud,
                paced ? "simulator paced at that rate" : "simulator NOT paced", reps);
    std::printf("%-12s %4s %6s %8s %8s %8s %8s %8s %8s %7s %7s\n", "operation", "exch", "bytes",
                "wire", "mean", "median", "p90", "min", "max", "mean/w", "med/w");
    int failures = 0;
    for (const Operation& op : operations) {
        // A factory-fresh tag, issued for this installation as a front desk
        // issues it.
        if (op.em4150)
            server.field().insert(rfsim::Em4150(serial));
        else
            server.field().insert(rfsim::T5557(serial));
        if (op.em4150 ? brisal_issue_4150(handle) : brisal_issue_t5557(handle)) {
            std::fprintf(stderr, "wire_bench: %s: issuing the tag failed\n", op.name);
            return 1;
        }
        Record record{};
        for (std::size_t i = 0; i < record.size(); ++i)
            record[i] = static_cast<std::uint8_t>(0x30 + 3 * i);
        // A read needs a valid key record on the tag: write one first.
        if (op.em4150 ? wrkey_4150(handle, record.data()) : wrkey_t5557(handle, record.data())) {
            std::fprintf(stderr, "wire_bench: %s: setting up the tag failed\n", op.name);
            return 1;
        }

        // One call to count the bytes it moves.
        server.clear_requests();
        reader->clear();
        if (const std::int32_t r = op.call(handle, record.data()); r != 0) {
            std::fprintf(stderr, "wire_bench: %s returned %d\n", op.name, r);
            return 1;
        }
        const auto requests = server.requests();
        const auto replies = reader->reply_bytes();
        std::vector<std::string> codes;
        std::size_t bytes = 0;
        for (const auto& f : requests) {
            codes.push_back(f.substr(0, 5));
            bytes += f.size();
        }
        for (const std::size_t n : replies)
            bytes += n;
        if (codes != op.codes || replies.size() != requests.size()) {
            std::fprintf(stderr, "wire_bench: %s sent other requests than expected\n", op.name);
            return 1;
        }
        const double wire = static_cast<double>(bytes) * byte_ms;
        if (trace) {
            std::printf("  frames %s:", op.name);
            for (std::size_t i = 0; i < requests.size(); ++i)
                std::printf(" %s %zu+%zu", codes[i].c_str() + 1, requests[i].size(), replies[i]);
            std::printf("\n");
        }

        std::vector<double> ms;
        ms.reserve(static_cast<std::size_t>(reps));
        for (int i = 0; i < reps; ++i) {
            reader->clear();
            const auto t0 = Clock::now();
            const std::int32_t r = op.call(handle, record.data());
            const auto t1 = Clock::now();
            if (r != 0) ++failures;
            ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            if (trace && i == reps - 1) {
                // When each request was answered, from the call's start; the
                // reply then takes its own wire time.
                std::printf("  trace %s:", op.name);
                for (const auto& at : reader->handled_at())
                    std::printf(" %.3f",
                                std::chrono::duration<double, std::milli>(at - t0).count());
                std::printf(" | end %.3f\n", ms.back());
            }
        }
        const Stats s = stats_of(ms);
        std::printf("%-12s %4zu %6zu %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %7.4f %7.4f\n", op.name,
                    requests.size(), bytes, wire, s.mean, s.median, s.p90, s.min, s.max,
                    s.mean / wire, s.median / wire);
        std::printf("WIRE %s %zu %.3f %.3f %.3f %.4f %.4f\n", op.name, bytes, wire, s.mean,
                    s.median, s.mean / wire, s.median / wire);
    }
    closecomm(handle);
    if (failures != 0) {
        std::fprintf(stderr, "wire_bench: %d calls failed\n", failures);
        return 1;
    }
    return 0;
}
