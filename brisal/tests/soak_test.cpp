// Soak: key writes and reads on EM4150 and T5557 tags through Brisal's
// exports, over real pseudo-terminals to reader simulators whose lines drop,
// add and flip bytes, go quiet, cut replies short, and lift the tag out of the
// field between the unlock and the write (rfsim_faults.h).
//
// Lanes: each lane is one simulator with one tag, one reader handle and its
// own seed, on its own thread. Lanes alternate EM4150 and T5557 tags. A lane
// repeats: write a fresh random key record, read it back twice, until the
// line has carried its share of the exchanges. Its faults and records come
// from its seed alone, so a run repeats itself.
//
// What the desk must never see, checked after every call:
//   - a call that outlasts its bound. Zarvel stops reading a reply after
//     ZARVEL_REPLY_DEADLINE_MS; writing the request, the purge and the
//     scheduling are allowed one read time-out more. So one exchange takes at
//     most ZARVEL_REPLY_DEADLINE_MS + ZARVEL_READ_TIMEOUT_MS (6.5 s), and a
//     Brisal call at most that times the exchanges it makes: 3 for wrkey_4150
//     (serial, password, write) and wrkey_t5557 (page 1, login, write), 1 for
//     rdkey_4150 and rdkey_t5557. A call that overstays its bound by far aborts
//     the run, so a hang cannot stall the suite.
//   - a write that returns 0 while the tag does not hold the record, unless
//     the line explains it: a request garbled so that the reader still took
//     it (the request checksum is an 8-bit sum, so some garbles pass), or a
//     garbled reply that reads as success.
//   - a read that returns 0 with bytes other than a record the desk wrote.
//     For that a garbled reply has to pass both the frame checksum and the
//     record's CRC-8 (about 1 in 65,536 garbled replies), or a garbled write
//     request has to pass the request checksum and leave a record whose CRC-8
//     still matches. Unexplained cases must be none; explained ones stay
//     within that floor, and the short run's seed shows none.
// The truth is the tag itself, taken from the simulator after every call
// (from the field, or from the line while the tag is lifted out).
//
// Settings, from the environment:
//   KIT_SOAK_EXCHANGES  exchanges in all (default 10000, the short run)
//   KIT_SOAK_LANES      simulators side by side (default 16)
//   KIT_SOAK_SEED       the first lane's seed (default 20261213); lane i
//                       uses seed + i
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brisal.h"
#include "frontdesk.h"
#include "key_record.h"
#include "rfsim.h"
#include "seeds.h"
#include "unlock.h"
#include "zarvel.h"

namespace {

using Record = std::array<std::uint8_t, 24>;
using Clock = std::chrono::steady_clock;

// The faults on every lane's line. Byte faults are cheap unless they hit a
// frame's '~', length or CR (then a read time-out, 1.5 s); silence and cut
// replies always cost one. These rates keep a lane at about 0.1 s per
// exchange while garbling about one reply in ten.
rfsim::LineFaultSettings line_settings(std::uint64_t seed) {
    const rfsim::ByteFaults bytes{.drop = 2e-4, .insert = 5e-4, .flip = 4e-3};
    return {.seed = seed,
            .to_reader = bytes,
            .to_host = bytes,
            .silence = 1e-3,
            .silence_max = 2,
            .cut = 1e-3,
            .tag_leave = 0.02,
            .away_min = 1,
            .away_max = 4};
}

constexpr std::int64_t kExchangeBoundMs = ZARVEL_REPLY_DEADLINE_MS + ZARVEL_READ_TIMEOUT_MS;
constexpr int kWriteExchanges = 3;
// Through the front-desk layer: the serial read that shows the card is there,
// the three of the write, and the read-back.
constexpr int kVerifiedWriteExchanges = 5;
constexpr int kReadExchanges = 1;
// Past its bound by this much a call counts as hung and the run is aborted.
constexpr std::int64_t kHangGraceMs = 10'000;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 0);
    if (*end != '\0') {
        ADD_FAILURE() << name << "=" << text << " is not a number";
        return fallback;
    }
    return v;
}

std::int64_t ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Aborts the process when a call overstays its bound by kHangGraceMs.
class Watchdog {
  public:
    explicit Watchdog(std::size_t lanes) : calls_(lanes) {
        thread_ = std::thread([this] { watch(); });
    }
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void start(std::size_t lane, const char* what, std::int64_t bound_ms) {
        std::lock_guard lock(mutex_);
        calls_[lane] = Call{what, Clock::now(), bound_ms};
    }
    void stop(std::size_t lane) {
        std::lock_guard lock(mutex_);
        calls_[lane].reset();
    }

  private:
    struct Call {
        const char* what;
        Clock::time_point since;
        std::int64_t bound_ms;
    };
    void watch() {
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stop_; })) {
            for (std::size_t i = 0; i < calls_.size(); ++i) {
                const auto& c = calls_[i];
                if (c && ms_since(c->since) > c->bound_ms + kHangGraceMs) {
                    std::fprintf(stderr, "soak: lane %zu: %s has not returned after %lld ms\n", i,
                                 c->what, static_cast<long long>(ms_since(c->since)));
                    std::abort();
                }
            }
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::vector<std::optional<Call>> calls_;
    std::thread thread_;
};

// What one family's lanes saw.
struct Outcomes {
    std::uint64_t writes = 0;
    std::uint64_t write_ok = 0; // 0, and the tag holds the record
    std::map<std::int32_t, std::uint64_t> write_failed;
    std::uint64_t write_failed_but_landed = 0;  // the reply was lost, the record is on the tag
    std::uint64_t write_failed_tag_changed = 0; // the tag holds neither the old nor the new record
    std::uint64_t false_ok_garbled_request = 0; // 0 without the record: the reader took a garble
    std::uint64_t false_ok_garbled_reply = 0;   // 0 without the record: a garbled reply read as 0
    std::uint64_t false_ok_unexplained = 0;
    // Through the front-desk layer's verified write.
    std::uint64_t not_verified = 0;            // reported "written but not verified"
    std::uint64_t not_verified_landed = 0;     // ... and the record is on the tag after all
    std::uint64_t verified_without_record = 0; // reported verified, the tag holds another
    std::uint64_t foreign_valid_record = 0;    // a valid record the desk does not expect
    std::uint64_t damage_outside_record = 0;   // other tag memory changed by a garbled request

    std::uint64_t reads = 0;
    std::uint64_t read_ok = 0; // 0 with a record the desk wrote, as the tag holds it
    std::map<std::int32_t, std::uint64_t> read_failed;
    std::uint64_t read_caught_by_crc = 0;       // 255 although the tag's record is valid
    std::uint64_t wrong_read_garbled_reply = 0; // 0, bytes not the tag's
    std::uint64_t wrong_read_foreign = 0;       // 0, the tag's bytes, but not what the desk expects
    std::uint64_t wrong_read_unexplained = 0;

    std::uint64_t exchanges = 0;
    std::uint64_t write_requests_garbled = 0;
    std::uint64_t read_replies_garbled = 0;
    std::uint64_t over_bound = 0;
    std::int64_t longest_write_ms = 0;
    std::int64_t longest_read_ms = 0;
    rfsim::LineFaultCounts line{};
    std::vector<std::string> notes; // the first unexplained cases, for the report

    void add(const Outcomes& o);
    std::uint64_t wrong_reads() const { return wrong_read_garbled_reply + wrong_read_foreign; }
};

void add_line(rfsim::LineFaultCounts& a, const rfsim::LineFaultCounts& b) {
    a.requests_sent += b.requests_sent;
    a.requests_altered += b.requests_altered;
    a.altered_requests_accepted += b.altered_requests_accepted;
    a.replies += b.replies;
    a.replies_silenced += b.replies_silenced;
    a.replies_cut += b.replies_cut;
    a.replies_altered += b.replies_altered;
    for (auto [x, y] : {std::pair{&a.to_reader, &b.to_reader}, std::pair{&a.to_host, &b.to_host}}) {
        x->crossing += y->crossing;
        x->dropped += y->dropped;
        x->inserted += y->inserted;
        x->flipped += y->flipped;
    }
    a.tag_departures += b.tag_departures;
    a.tag_returns += b.tag_returns;
}

void Outcomes::add(const Outcomes& o) {
    writes += o.writes;
    write_ok += o.write_ok;
    for (auto [code, n] : o.write_failed)
        write_failed[code] += n;
    write_failed_but_landed += o.write_failed_but_landed;
    write_failed_tag_changed += o.write_failed_tag_changed;
    false_ok_garbled_request += o.false_ok_garbled_request;
    false_ok_garbled_reply += o.false_ok_garbled_reply;
    false_ok_unexplained += o.false_ok_unexplained;
    not_verified += o.not_verified;
    not_verified_landed += o.not_verified_landed;
    verified_without_record += o.verified_without_record;
    foreign_valid_record += o.foreign_valid_record;
    damage_outside_record += o.damage_outside_record;
    reads += o.reads;
    read_ok += o.read_ok;
    for (auto [code, n] : o.read_failed)
        read_failed[code] += n;
    read_caught_by_crc += o.read_caught_by_crc;
    wrong_read_garbled_reply += o.wrong_read_garbled_reply;
    wrong_read_foreign += o.wrong_read_foreign;
    wrong_read_unexplained += o.wrong_read_unexplained;
    exchanges += o.exchanges;
    write_requests_garbled += o.write_requests_garbled;
    read_replies_garbled += o.read_replies_garbled;
    over_bound += o.over_bound;
    longest_write_ms = std::max(longest_write_ms, o.longest_write_ms);
    longest_read_ms = std::max(longest_read_ms, o.longest_read_ms);
    add_line(line, o.line);
    notes.insert(notes.end(), o.notes.begin(), o.notes.end());
}

std::string hex(const Record& r) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (std::uint8_t b : r) {
        s += kDigits[b >> 4];
        s += kDigits[b & 0x0F];
    }
    return s;
}

// One simulator, one tag, one reader handle.
class Lane {
  public:
    enum class Family { em4150, t5557 };

    // With `layer`, key writes go through the front-desk layer's verified
    // write instead of wrkey_* directly.
    Lane(std::size_t index, Family family, std::uint64_t seed, const brisal::Seeds& seeds,
         bool layer)
        : index_(index), family_(family), layer_(layer), seeds_(seeds), records_(seed),
          line_(std::make_shared<rfsim::LineFaults>(line_settings(seed))) {
        server_.field().set_log({});
        const rfsim::Bytes4 serial = {0x5A, static_cast<std::uint8_t>(index), 0x3C,
                                      static_cast<std::uint8_t>(seed)};
        const auto pw = brisal::derive_password(serial, seeds_);
        const rfsim::Bytes4 password = {pw[0], pw[1], pw[2], pw[3]};
        if (family_ == Family::em4150)
            pristine_ = rfsim::Em4150(serial, password);
        else
            pristine_ = rfsim::T5557(serial, password, true);
        // The tag starts out with a key the desk wrote earlier.
        Record first = fresh_record();
        set_record(*pristine_, first);
        desk_ = {first};
        server_.field().insert(*pristine_);
        // Opens go one at a time (they share the line settings), before the
        // lanes start.
        setenv("ZARVEL_COM1", server_.slave_path().c_str(), 1);
        if (layer_) {
            reader_ = std::make_unique<frontdesk::RfReader>("COM1");
            handle_ = reader_->handle();
        } else {
            handle_ = auto_init(0, 9600);
        }
        server_.set_line_faults(line_);
    }
    ~Lane() {
        if (!reader_ && handle_ > 0) closecomm(handle_);
    }
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    bool opened() const { return handle_ > 0; }
    Family family() const { return family_; }
    const Outcomes& outcomes() const { return out_; }

    void run(std::uint64_t exchanges, Watchdog& watchdog) {
        while (line_->counts().requests_sent < exchanges) {
            write_once(watchdog);
            read_once(watchdog);
            read_once(watchdog);
        }
        out_.line = line_->counts();
        out_.exchanges = out_.line.requests_sent;
    }

  private:
    Record fresh_record() {
        Record r{};
        for (std::size_t i = 0; i < 23; ++i)
            r[i] = static_cast<std::uint8_t>(records_());
        brisal::seal(r.data(), seeds_);
        return r;
    }

    static std::optional<Record> record_of(const rfsim::Tag& tag) {
        Record r{};
        if (const auto* t = std::get_if<rfsim::Em4150>(&tag)) {
            for (int w = 0; w < 6; ++w)
                for (int b = 0; b < 4; ++b)
                    r[static_cast<std::size_t>(4 * w + b)] =
                        t->word(3 + w)[static_cast<std::size_t>(b)];
            return r;
        }
        if (const auto* t = std::get_if<rfsim::T5557>(&tag)) {
            for (int k = 0; k < 6; ++k)
                for (int b = 0; b < 4; ++b)
                    r[static_cast<std::size_t>(4 * k + b)] =
                        t->block(1 + k)[static_cast<std::size_t>(b)];
            return r;
        }
        return std::nullopt;
    }
    static void set_record(rfsim::Tag& tag, const Record& r) {
        if (auto* t = std::get_if<rfsim::Em4150>(&tag)) {
            for (int w = 0; w < 6; ++w)
                for (int b = 0; b < 4; ++b)
                    t->word(3 + w)[static_cast<std::size_t>(b)] =
                        r[static_cast<std::size_t>(4 * w + b)];
        } else if (auto* t = std::get_if<rfsim::T5557>(&tag)) {
            for (int k = 0; k < 6; ++k)
                for (int b = 0; b < 4; ++b)
                    t->block(1 + k)[static_cast<std::size_t>(b)] =
                        r[static_cast<std::size_t>(4 * k + b)];
        }
    }

    // The tag as it is now: in the field, or lifted out by the line. The
    // server is idle between calls, so the two looks cannot miss it.
    std::optional<rfsim::Tag> tag_now() {
        auto tag = server_.field().tag();
        return tag ? tag : line_->away_tag();
    }

    // A garbled request can land anywhere on the tag: on other words, on the
    // configuration, on the lock bits. Such damage is counted and repaired
    // (outside the key record), so one rare accident does not decide the
    // rest of the run.
    void repair_outside_record() {
        auto tag = server_.field().tag();
        if (!tag) return;
        const auto record = record_of(*tag);
        rfsim::Tag expected = *pristine_;
        set_record(expected, *record);
        if (rfsim::same_memory(*tag, expected)) return;
        ++out_.damage_outside_record;
        std::string json = rfsim::tag_to_json(*tag);
        std::erase_if(json, [](char c) { return c == '\n' || c == ' '; });
        note("tag memory outside the key record changed: " + json);
        server_.field().insert(expected);
    }

    bool desk_wrote(const Record& r) const { return std::ranges::find(desk_, r) != desk_.end(); }

    void note(const std::string& what) {
        if (out_.notes.size() < 10)
            out_.notes.push_back("lane " + std::to_string(index_) + ": " + what);
    }

    template <class Call>
    std::int32_t timed(Watchdog& watchdog, const char* what, int exchanges, std::int64_t& longest,
                       Call call) {
        const std::int64_t bound = exchanges * kExchangeBoundMs;
        watchdog.start(index_, what, bound);
        const auto t0 = Clock::now();
        const std::int32_t rc = call();
        const std::int64_t took = ms_since(t0);
        watchdog.stop(index_);
        longest = std::max(longest, took);
        if (took > bound) {
            ++out_.over_bound;
            note(std::string(what) + " took " + std::to_string(took) + " ms");
        }
        return rc;
    }

    void write_once(Watchdog& watchdog) {
        Record record = fresh_record();
        const Record sealed = record;
        record[23] ^= 0x5A; // wrkey sets byte 23 itself
        const auto held_before = record_of(*tag_now());
        server_.clear_requests(); // so that a note can show this call's frames
        const auto before = line_->counts();
        const bool em = family_ == Family::em4150;
        frontdesk::Outcome outcome = frontdesk::Outcome::ok;
        const std::int32_t rc =
            layer_ ? timed(watchdog, "write_record", kVerifiedWriteExchanges, out_.longest_write_ms,
                           [&] {
                               frontdesk::Record bytes{};
                               std::copy(record.begin(), record.end(), bytes.begin());
                               const auto w = frontdesk::write_record(
                                   *reader_, em ? frontdesk::Card::em4150 : frontdesk::Card::t5557,
                                   bytes);
                               outcome = w.result.outcome;
                               return w.result.code;
                           })
                   : timed(watchdog, em ? "wrkey_4150" : "wrkey_t5557", kWriteExchanges,
                           out_.longest_write_ms, [&] {
                               return em ? wrkey_4150(handle_, record.data())
                                         : wrkey_t5557(handle_, record.data());
                           });
        const auto after = line_->counts();
        const auto held = record_of(*tag_now());
        ++out_.writes;
        out_.write_requests_garbled += after.requests_altered - before.requests_altered;
        if (outcome == frontdesk::Outcome::not_verified) {
            // The write said 0; the read-back did not find the record (or
            // failed). The desk knows it must write again.
            ++out_.not_verified;
            if (held == sealed) ++out_.not_verified_landed;
            desk_.push_back(sealed);
        } else if (layer_ && outcome == frontdesk::Outcome::ok && held != sealed) {
            ++out_.verified_without_record;
            note("verified write without its record: wrote " + hex(sealed) + ", tag holds " +
                 hex(*held));
            desk_ = {sealed};
        } else if (rc == 0 && outcome == frontdesk::Outcome::ok) {
            if (held == sealed) {
                ++out_.write_ok;
            } else {
                const char* cause = "unexplained";
                if (after.altered_requests_accepted > before.altered_requests_accepted) {
                    ++out_.false_ok_garbled_request;
                    cause = "garbled request taken";
                } else if (after.replies_altered > before.replies_altered) {
                    ++out_.false_ok_garbled_reply;
                    cause = "garbled reply";
                } else {
                    ++out_.false_ok_unexplained;
                }
                std::string frames;
                for (const auto& f : server_.requests())
                    frames += " " + f.substr(0, f.size() - 1);
                note(std::string("write returned 0 (") + cause + "): wrote " + hex(sealed) +
                     ", tag holds " + hex(*held) + "; the reader took" + frames);
            }
            desk_ = {sealed};
        } else {
            ++out_.write_failed[rc];
            if (held == sealed)
                ++out_.write_failed_but_landed;
            else if (held != held_before)
                ++out_.write_failed_tag_changed;
            desk_.push_back(sealed); // it may have landed, for all the desk knows
        }
        if (held != sealed && brisal::is_valid(held->data(), seeds_) && !desk_wrote(*held))
            ++out_.foreign_valid_record;
        repair_outside_record();
    }

    void read_once(Watchdog& watchdog) {
        Record got{};
        got.fill(0xEE);
        const auto before = line_->counts();
        const bool em = family_ == Family::em4150;
        const std::int32_t rc = timed(
            watchdog, em ? "rdkey_4150" : "rdkey_t5557", kReadExchanges, out_.longest_read_ms, [&] {
                return em ? rdkey_4150(handle_, got.data()) : rdkey_t5557(handle_, got.data());
            });
        const auto after = line_->counts();
        const auto held = record_of(*tag_now());
        const bool garbled_reply = after.replies_altered > before.replies_altered;
        ++out_.reads;
        if (garbled_reply) ++out_.read_replies_garbled;
        if (rc == 0) {
            if (got == held && desk_wrote(got))
                ++out_.read_ok;
            else if (got == held)
                ++out_.wrong_read_foreign;
            else if (garbled_reply)
                ++out_.wrong_read_garbled_reply;
            else {
                ++out_.wrong_read_unexplained;
                note("read returned 0 with " + hex(got) + ", tag holds " + hex(*held));
            }
        } else {
            ++out_.read_failed[rc];
            if (rc == BRISAL_BAD_CHECKSUM && brisal::is_valid(held->data(), seeds_))
                ++out_.read_caught_by_crc;
        }
        repair_outside_record();
    }

    std::size_t index_;
    Family family_;
    bool layer_;
    std::unique_ptr<frontdesk::RfReader> reader_;
    brisal::Seeds seeds_;
    std::mt19937_64 records_;
    std::shared_ptr<rfsim::LineFaults> line_;
    rfsim::PtyServer server_;
    std::optional<rfsim::Tag> pristine_;
    std::vector<Record> desk_; // records the tag may hold, as far as the desk knows
    std::int32_t handle_ = -1;
    Outcomes out_;
};

std::string codes(const std::map<std::int32_t, std::uint64_t>& by_code) {
    std::ostringstream s;
    bool first = true;
    for (auto [code, n] : by_code) {
        s << (first ? "" : ", ") << code << ": " << n;
        first = false;
    }
    return first ? "-" : s.str();
}

std::uint64_t total(const std::map<std::int32_t, std::uint64_t>& by_code) {
    std::uint64_t n = 0;
    for (auto [code, count] : by_code)
        n += count;
    return n;
}

// The most wrong reads the floor allows: the expected number at 1 in 65,536
// garbles that reach the desk, plus four standard deviations and a margin of
// three for small numbers.
std::uint64_t floor_allows(std::uint64_t garbles) {
    const double expected = static_cast<double>(garbles) / 65536.0;
    return static_cast<std::uint64_t>(expected + 4 * std::sqrt(expected)) + 3;
}

void print_table(const Outcomes& em, const Outcomes& t5, const Outcomes& all) {
    std::ostringstream s;
    auto row = [&](const char* what, auto get) {
        s << "| " << what << " | " << get(em) << " | " << get(t5) << " | " << get(all) << " |\n";
    };
    s << "| Outcome | EM4150 | T5557 | All |\n|---|---:|---:|---:|\n";
    row("exchanges (requests sent)", [](const Outcomes& o) { return o.exchanges; });
    row("key writes", [](const Outcomes& o) { return o.writes; });
    row("write 0, tag holds the record", [](const Outcomes& o) { return o.write_ok; });
    row("write failed (all codes)", [](const Outcomes& o) { return total(o.write_failed); });
    row("write failed, by code", [](const Outcomes& o) { return codes(o.write_failed); });
    row("write failed, but the record landed",
        [](const Outcomes& o) { return o.write_failed_but_landed; });
    row("write failed, tag changed otherwise",
        [](const Outcomes& o) { return o.write_failed_tag_changed; });
    row("write 0 without the record: garbled request taken",
        [](const Outcomes& o) { return o.false_ok_garbled_request; });
    row("write 0 without the record: garbled reply",
        [](const Outcomes& o) { return o.false_ok_garbled_reply; });
    row("write 0 without the record: unexplained",
        [](const Outcomes& o) { return o.false_ok_unexplained; });
    row("verified write: written but not verified",
        [](const Outcomes& o) { return o.not_verified; });
    row("verified write: not verified, but the record landed",
        [](const Outcomes& o) { return o.not_verified_landed; });
    row("verified write: success without the record",
        [](const Outcomes& o) { return o.verified_without_record; });
    row("write left a valid record the desk does not expect",
        [](const Outcomes& o) { return o.foreign_valid_record; });
    row("tag memory outside the record changed",
        [](const Outcomes& o) { return o.damage_outside_record; });
    row("key reads", [](const Outcomes& o) { return o.reads; });
    row("read 0, bytes match", [](const Outcomes& o) { return o.read_ok; });
    row("read failed (all codes)", [](const Outcomes& o) { return total(o.read_failed); });
    row("read failed, by code", [](const Outcomes& o) { return codes(o.read_failed); });
    row("read 255 with a valid record on the tag (CRC-8 caught a garble)",
        [](const Outcomes& o) { return o.read_caught_by_crc; });
    row("read 0, wrong bytes: garbled reply passed",
        [](const Outcomes& o) { return o.wrong_read_garbled_reply; });
    row("read 0, wrong bytes: a valid record the desk does not expect",
        [](const Outcomes& o) { return o.wrong_read_foreign; });
    row("read 0, wrong bytes: unexplained",
        [](const Outcomes& o) { return o.wrong_read_unexplained; });
    row("garbled read replies", [](const Outcomes& o) { return o.read_replies_garbled; });
    row("garbled write requests", [](const Outcomes& o) { return o.write_requests_garbled; });
    row("garbled requests the reader took",
        [](const Outcomes& o) { return o.line.altered_requests_accepted; });
    row("replies lost to silence", [](const Outcomes& o) { return o.line.replies_silenced; });
    row("replies cut short", [](const Outcomes& o) { return o.line.replies_cut; });
    row("bytes dropped / inserted / flipped", [](const Outcomes& o) {
        const auto& a = o.line.to_reader;
        const auto& b = o.line.to_host;
        return std::to_string(a.dropped + b.dropped) + " / " +
               std::to_string(a.inserted + b.inserted) + " / " +
               std::to_string(a.flipped + b.flipped);
    });
    row("tag lifted out after the login", [](const Outcomes& o) { return o.line.tag_departures; });
    row("calls over their bound", [](const Outcomes& o) { return o.over_bound; });
    row("longest write (ms)", [](const Outcomes& o) { return o.longest_write_ms; });
    row("longest read (ms)", [](const Outcomes& o) { return o.longest_read_ms; });
    std::cout << s.str() << std::flush;
}

} // namespace

// Runs the lanes; `layer` sends the key writes through the front-desk layer.
void soak(bool layer) {
    const std::uint64_t exchanges = env_number("KIT_SOAK_EXCHANGES", 10000);
    const std::size_t lane_count = std::max<std::size_t>(2, env_number("KIT_SOAK_LANES", 16));
    const std::uint64_t seed = env_number("KIT_SOAK_SEED", 20261213);
    const bool short_run = std::getenv("KIT_SOAK_EXCHANGES") == nullptr;

    setenv("BRISAL_CRC8_SEED", "0x5D", 1);
    setenv("BRISAL_CRC16_SEED", "0xC0DE", 1);
    const auto seeds = brisal::current_seeds();
    ASSERT_TRUE(seeds);

    std::vector<std::unique_ptr<Lane>> lanes;
    for (std::size_t i = 0; i < lane_count; ++i) {
        lanes.push_back(std::make_unique<Lane>(
            i, i % 2 == 0 ? Lane::Family::em4150 : Lane::Family::t5557, seed + i, *seeds, layer));
        ASSERT_TRUE(lanes.back()->opened()) << "lane " << i;
    }
    const std::uint64_t share = (exchanges + lane_count - 1) / lane_count;
    const auto t0 = Clock::now();
    {
        Watchdog watchdog(lane_count);
        std::vector<std::thread> threads;
        for (auto& lane : lanes)
            threads.emplace_back([&, l = lane.get()] { l->run(share, watchdog); });
        for (auto& t : threads)
            t.join();
    }
    const double seconds = static_cast<double>(ms_since(t0)) / 1000.0;

    Outcomes em, t5, all;
    for (const auto& lane : lanes)
        (lane->family() == Lane::Family::em4150 ? em : t5).add(lane->outcomes());
    all.add(em);
    all.add(t5);
    std::cout << "soak: " << (layer ? "verified writes through the front-desk layer, " : "")
              << all.exchanges << " exchanges on " << lane_count << " lanes, seed " << seed << ", "
              << seconds << " s\n";
    print_table(em, t5, all);
    for (const auto& n : all.notes)
        std::cout << "soak: " << n << "\n";

    EXPECT_GE(all.exchanges, exchanges);
    // A hang or a slow call.
    EXPECT_EQ(all.over_bound, 0u);
    // Successes and reads the line does not explain are faults of the kit.
    EXPECT_EQ(all.false_ok_unexplained, 0u);
    // Through the layer no write is reported as success without its record:
    // the read-back catches what the request checksum let through.
    EXPECT_EQ(all.verified_without_record, 0u);
    if (layer) {
        EXPECT_EQ(all.false_ok_garbled_request + all.false_ok_garbled_reply, 0u);
    }
    EXPECT_EQ(all.wrong_read_unexplained, 0u);
    // Wrong keys that read as valid stay within the floor of the checksums.
    const std::uint64_t garbles = all.read_replies_garbled + all.write_requests_garbled;
    EXPECT_LE(all.wrong_reads(), floor_allows(garbles));
    EXPECT_LE(all.foreign_valid_record, floor_allows(all.write_requests_garbled));
    if (short_run) {
        EXPECT_EQ(all.wrong_reads(), 0u);
        EXPECT_EQ(all.foreign_valid_record, 0u);
    }
    // The faults did happen, on both families.
    for (const Outcomes* o : {&em, &t5}) {
        EXPECT_GT(o->write_ok, o->writes / 4);
        EXPECT_GT(total(o->write_failed), 0u);
        EXPECT_GT(o->read_ok, o->reads / 4);
        EXPECT_GT(total(o->read_failed), 0u);
        EXPECT_GT(o->line.tag_departures, 0u);
    }
}

TEST(Soak, KeyWritesAndReadsOverAFaultyLine) {
    soak(false);
}

TEST(Soak, VerifiedWritesThroughTheFrontDeskLayer) {
    soak(true);
}
