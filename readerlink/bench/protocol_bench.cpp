// CPU cost of the frame protocol, without a port: building a request frame
// (payload text included) and parsing its reply frame with the incremental
// parser, for the frames of three typical exchanges. The reply frames are the
// ones the reader simulator renders.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>

#include "frame.h"
#include "hexutil.h"
#include "rfsim.h"

namespace {

using zarvel::frame::build_request;
using zarvel::frame::kMaxRequest;
using zarvel::frame::ReplyParser;

// One exchange: the request a command builds and the reply it gets.
struct Exchange {
    std::uint32_t code;
    std::array<std::uint8_t, 24> data; // bytes the payload carries after its numbers
    int numbers[2];                    // 2-digit numbers leading the payload, -1 for none
    std::size_t data_count;            // how many of `data` go into the payload
    int expected;                      // reply data bytes accepted
    std::string reply;                 // the reply frame
};

std::array<std::uint8_t, 24> record() {
    std::array<std::uint8_t, 24> r{};
    for (std::size_t i = 0; i < r.size(); ++i)
        r[i] = static_cast<std::uint8_t>(0x30 + 3 * i);
    return r;
}

std::string reply_frame(std::size_t data_bytes) {
    rfsim::Reply reply;
    reply.status = ZARVEL_OK;
    const auto r = record();
    reply.data.assign(r.begin(), r.begin() + static_cast<long>(data_bytes));
    return rfsim::render_reply(reply, rfsim::Faults{});
}

// turn_off: no payload, no reply data.
const Exchange kTurnOff{0x26, {}, {-1, -1}, 0, 0, reply_frame(0)};
// rd_4150(3, 24): words and count in the payload, 24 bytes back.
const Exchange kKeyRead{0x22, {}, {3, 24}, 0, 24, reply_frame(24)};
// wr_4150(3, 24 bytes): the word, then the 24-byte key record; no data back.
const Exchange kKeyWrite{0x21, record(), {3, -1}, 24, 4, reply_frame(0)};

std::size_t build(const Exchange& e, std::uint8_t* out) {
    zarvel::hex::Text payload;
    for (const int n : e.numbers)
        if (n >= 0) payload.number(static_cast<std::uint32_t>(n), 2);
    if (e.data_count > 0) payload.bytes(e.data.data(), e.data_count);
    return build_request(e.code, payload.c_str(), payload.size(), out);
}

std::int32_t parse(const Exchange& e, std::uint8_t* data, std::int32_t* length) {
    ReplyParser parser(e.expected);
    for (const char c : e.reply)
        if (parser.feed(static_cast<std::uint8_t>(c))) break;
    return parser.finish(data, length);
}

// The frames must be what the library accepts, or the figures mean nothing.
bool check(benchmark::State& state, const Exchange& e) {
    std::array<std::uint8_t, kMaxRequest + 1> out{};
    std::array<std::uint8_t, 256> data{};
    std::int32_t length = 0;
    if (build(e, out.data()) == 0 || parse(e, data.data(), &length) != 0 ||
        length != (e.expected == 24 ? 24 : 0)) {
        state.SkipWithError("frame not accepted");
        return false;
    }
    return true;
}

void BM_BuildRequest(benchmark::State& state, const Exchange& e) {
    if (!check(state, e)) return;
    std::array<std::uint8_t, kMaxRequest + 1> out{};
    std::size_t n = 0;
    for (auto _ : state) {
        n = build(e, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
    state.counters["frame_bytes"] = static_cast<double>(n);
}

void BM_ParseReply(benchmark::State& state, const Exchange& e) {
    if (!check(state, e)) return;
    std::array<std::uint8_t, 256> data{};
    for (auto _ : state) {
        std::int32_t length = 0;
        benchmark::DoNotOptimize(parse(e, data.data(), &length));
        benchmark::DoNotOptimize(length);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * e.reply.size()));
    state.counters["frame_bytes"] = static_cast<double>(e.reply.size());
}

// Both halves of one exchange, as the exchange loop does them.
void BM_Exchange(benchmark::State& state, const Exchange& e) {
    if (!check(state, e)) return;
    std::array<std::uint8_t, kMaxRequest + 1> out{};
    std::array<std::uint8_t, 256> data{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(build(e, out.data()));
        std::int32_t length = 0;
        benchmark::DoNotOptimize(parse(e, data.data(), &length));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_BuildRequest, turn_off, kTurnOff);
BENCHMARK_CAPTURE(BM_BuildRequest, key_read_rd_4150, kKeyRead);
BENCHMARK_CAPTURE(BM_BuildRequest, key_write_wr_4150_24B, kKeyWrite);
BENCHMARK_CAPTURE(BM_ParseReply, turn_off, kTurnOff);
BENCHMARK_CAPTURE(BM_ParseReply, key_read_24B, kKeyRead);
BENCHMARK_CAPTURE(BM_ParseReply, key_write, kKeyWrite);
BENCHMARK_CAPTURE(BM_Exchange, turn_off, kTurnOff);
BENCHMARK_CAPTURE(BM_Exchange, key_read_24B, kKeyRead);
BENCHMARK_CAPTURE(BM_Exchange, key_write_24B, kKeyWrite);

} // namespace

BENCHMARK_MAIN();
