// The front-desk layer's verified key write against the wire time of the write
// and its read-back, on the reader simulator paced like a 9600-baud line.
//
//   frontdesk_layer_bench [--reps N]
//
// For EM4150 and T5557 in turn: a factory tag is issued through the layer,
// then N verified write_key calls and N unverified ones are timed one by one.
// Prints the medians, and for scripts a line "LAYER card verified_ms
// unverified_ms wire_ms ratio" per card. Exits 1 when a call fails.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "frontdesk.h"
#include "rfsim.h"
#include "rfsim_field.h"

namespace {

using Clock = std::chrono::steady_clock;

// Wire time of wrkey_* plus one rdkey_* at 9600 baud, from the frame sizes in
// BENCHMARKS.md section (b).
struct Family {
    frontdesk::Card card;
    double wire_ms;
};
constexpr Family kFamilies[] = {
    {frontdesk::Card::em4150, 131.25 + 75.0},
    {frontdesk::Card::t5557, 145.833 + 75.0},
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    int reps = 30;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--reps") == 0) reps = std::max(1, std::atoi(argv[i + 1]));
    const rfsim::Bytes4 serial = {0x1A, 0x2B, 0x3C, 0x4D};
    frontdesk::Key key;
    key.room = 12;
    key.valid_from = {2026, 12, 12, 14, 0};
    key.valid_to = {2026, 12, 14, 12, 0};
    std::printf("%-8s %14s %16s %10s %8s\n", "card", "verified (ms)", "unverified (ms)",
                "wire (ms)", "ratio");
    for (const Family& family : kFamilies) {
        rfsim::PtyServer server;
        server.set_pacing(9600);
        if (family.card == frontdesk::Card::em4150)
            server.field().insert(rfsim::Em4150(serial));
        else
            server.field().insert(rfsim::T5557(serial));
        setenv("ZARVEL_COM1", server.slave_path().c_str(), 1);
        frontdesk::RfReader reader("COM1");
        if (!frontdesk::issue_card(reader, family.card).result.ok()) {
            std::fprintf(stderr, "cannot issue the %s tag\n", frontdesk::card_name(family.card));
            return 1;
        }
        std::vector<double> verified, plain;
        for (bool verify : {true, false}) {
            frontdesk::WriteOptions options;
            options.verify = verify;
            options.wait.timeout = std::chrono::seconds(5);
            for (int i = 0; i < reps; ++i) {
                const auto start = Clock::now();
                const auto w = frontdesk::write_key(reader, family.card, key, options);
                const double ms =
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                if (!w.result.ok()) {
                    std::fprintf(stderr, "write failed: %s\n", w.result.meaning.c_str());
                    return 1;
                }
                (verify ? verified : plain).push_back(ms);
            }
        }
        const double v = median(verified), p = median(plain);
        std::printf("%-8s %14.1f %16.1f %10.2f %8.4f\n", frontdesk::card_name(family.card), v, p,
                    family.wire_ms, v / family.wire_ms);
        std::printf("LAYER %s %.2f %.2f %.3f %.4f\n", frontdesk::card_name(family.card), v, p,
                    family.wire_ms, v / family.wire_ms);
    }
    return 0;
}
