// rdrec_c64 over a full AT24C64 data card (sequence byte 0, 1015 records of 8
// bytes from address 72 to the end of memory), through the real mwic_32
// library: on a card image made with the mwic-card tool and swr_24c64, and
// on the same card in a virtual PC/SC reader when one is running.
//
// This program defines srd_24c64 itself and exports it, so the key-card
// library's calls land here first; each is counted and passed on to the
// stand-in's own function.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "brisal.h"
#include "memcard_control.h"
#include "mwic_32.h"

namespace {

constexpr int kRecords = 1015;
constexpr int kRecordsAddress = 72;

std::atomic<long> g_srd_calls{0};

using SrdFn = std::int32_t(KIT_CALL*)(std::int32_t, std::int32_t, std::int32_t, unsigned char*);

SrdFn real_srd() {
    static const SrdFn fn = reinterpret_cast<SrdFn>(dlsym(RTLD_NEXT, "srd_24c64"));
    return fn;
}

// A full data card in a scratch folder, and an open reader on it.
class Card {
  public:
    Card() {
        char pattern[] = "/tmp/kit-bench-c64-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        const auto image = dir_ / "card.json";
        const std::string command =
            std::string(MWIC_CARD_TOOL) + " new-at24c64 --force " + image.string() + " >/dev/null";
        if (std::system(command.c_str()) != 0) return;
        setenv("MWIC_CARD", image.c_str(), 1);
        device_ = auto_init(0, 9600);
        if (device_ <= 0) return;

        // The memory from address 32: header (0x0A, sequence byte 0), the
        // header extension with the record count at its bytes 13 and 14,
        // then the records, each numbered in its first two bytes.
        std::vector<unsigned char> memory(MWIC_AT24C64_SIZE, 0xFF);
        memory[32] = BRISAL_DATA_CARD_MARKER;
        memory[33] = 0;
        for (int i = 0; i < 15; ++i)
            memory[static_cast<std::size_t>(56 + i)] = static_cast<unsigned char>(0xE0 + i);
        memory[56 + 13] = kRecords & 0xFF;
        memory[56 + 14] = kRecords >> 8;
        for (int r = 0; r < kRecords; ++r) {
            const auto at = static_cast<std::size_t>(kRecordsAddress + 8 * r);
            memory[at] = static_cast<unsigned char>(r & 0xFF);
            memory[at + 1] = static_cast<unsigned char>(r >> 8);
            for (std::size_t k = 2; k < 8; ++k)
                memory[at + k] = static_cast<unsigned char>(0x40 + k);
        }
        for (int page = 32; page < MWIC_AT24C64_SIZE; page += MWIC_AT24C64_PAGE)
            if (swr_24c64(device_, page, MWIC_AT24C64_PAGE,
                          memory.data() + static_cast<std::size_t>(page)) != 0)
                return;
        ok_ = true;
    }
    ~Card() {
        if (device_ > 0) ic_exit(device_);
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    bool ok() const { return ok_; }
    std::string image() const { return (dir_ / "card.json").string(); }
    std::int32_t device() const { return device_; }

  private:
    std::filesystem::path dir_;
    std::int32_t device_ = -1;
    bool ok_ = false;
};

Card& card() {
    static Card c;
    return c;
}

void BM_rdrec_c64_full_card(benchmark::State& state) {
    if (!card().ok() || real_srd() == nullptr) {
        state.SkipWithError("cannot set up the card image");
        return;
    }
    std::vector<std::uint8_t> records(8 * kRecords);
    std::array<std::uint8_t, 17> header{};
    long calls = 0;
    for (auto _ : state) {
        std::int32_t count = kRecords;
        std::int32_t first = 0;
        const long before = g_srd_calls;
        const std::int32_t r =
            rdrec_c64(card().device(), records.data(), &count, &first, header.data());
        calls = g_srd_calls - before;
        if (r != 0 || count != kRecords || records[8 * 1014] != (1014 & 0xFF) ||
            records[8 * 1014 + 1] != (1014 >> 8)) {
            state.SkipWithError("rdrec_c64 did not deliver the 1015 records");
            return;
        }
    }
    state.counters["records"] = kRecords;
    state.counters["srd_24c64_calls"] = static_cast<double>(calls);
    state.counters["per_record"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kRecords,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The same card in a PC/SC reader: pcscd with vpcd and the kit's virtual
// memory card, which scripts/test-pcsc.sh style setups start and name in
// MWIC_TEST_MEMCARD (bench/run-pcsc.sh does it). Each iteration opens the
// reader afresh, so nothing of the card is known yet, and reads all records;
// the open and close are not timed. Counts the commands the card answered.
void BM_rdrec_c64_full_card_pcsc(benchmark::State& state) {
    if (!memcard::available()) {
        state.SkipWithError("no virtual PC/SC card (MWIC_TEST_MEMCARD; bench/run-pcsc.sh)");
        return;
    }
    if (!card().ok() || !memcard::insert(card().image())) {
        state.SkipWithError("cannot put the card into the virtual reader");
        return;
    }
    setenv("MWIC_READER", memcard::kReaderChoice, 1);
    std::vector<std::uint8_t> records(8 * kRecords);
    std::array<std::uint8_t, 17> header{};
    long apdus = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::int32_t device = auto_init(0, 9600);
        memcard::reset_count();
        state.ResumeTiming();
        std::int32_t count = kRecords;
        std::int32_t first = 0;
        const std::int32_t r = rdrec_c64(device, records.data(), &count, &first, header.data());
        state.PauseTiming();
        apdus = memcard::count();
        ic_exit(device);
        state.ResumeTiming();
        if (device <= 0 || r != 0 || count != kRecords || records[8 * 1014] != (1014 & 0xFF)) {
            state.SkipWithError("rdrec_c64 did not deliver the 1015 records");
            break;
        }
    }
    unsetenv("MWIC_READER");
    memcard::command("remove");
    state.counters["apdus"] = static_cast<double>(apdus);
}

// One 8-byte read on its own: what each record costs through the stand-in,
// which takes one look at the card image file at every operation.
void BM_srd_24c64_8B(benchmark::State& state) {
    if (!card().ok() || real_srd() == nullptr) {
        state.SkipWithError("cannot set up the card image");
        return;
    }
    std::array<unsigned char, 8> record{};
    for (auto _ : state)
        benchmark::DoNotOptimize(srd_24c64(card().device(), kRecordsAddress, 8, record.data()));
}

// Wall time: each call looks at the card image file.
BENCHMARK(BM_rdrec_c64_full_card)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_srd_24c64_8B)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_rdrec_c64_full_card_pcsc)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->UseRealTime();

} // namespace

extern "C" KIT_EXPORT std::int32_t KIT_CALL srd_24c64(std::int32_t handle, std::int32_t offset,
                                                      std::int32_t length, unsigned char* buffer) {
    ++g_srd_calls;
    const SrdFn fn = real_srd();
    return fn != nullptr ? fn(handle, offset, length, buffer) : MWIC_E_INTERNAL;
}

BENCHMARK_MAIN();
