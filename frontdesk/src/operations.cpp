// The card operations: one table row per card kind, one wait, one verified write.
//
// An operation's own first exchange finds the card: it is tried at once, and
// again every poll interval while the reader reports no card, so a card that is
// present costs no extra probe.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "brisal.h"
#include "frontdesk.h"
#include "mwic_32.h"
#include "zarvel.h"

namespace frontdesk {
namespace {

using KeyFn = std::int32_t(KIT_CALL*)(std::int32_t, std::uint8_t*);
using RecordsFn = std::int32_t(KIT_CALL*)(std::int32_t, std::uint8_t*, std::int32_t*, std::int32_t*,
                                          std::uint8_t*);
using IssueFn = std::int32_t(KIT_CALL*)(std::int32_t);
using WriteKeyFn = std::int32_t(KIT_CALL*)(std::int32_t, std::uint8_t*, std::uint8_t*);

// Reads of a written record before it counts as not verified.
constexpr int kReadBackAttempts = 3;

std::int32_t uid_4150(std::int32_t handle, std::string& uid) {
    std::uint8_t serial[4] = {};
    const std::int32_t code = rdid_4150(handle, serial);
    if (code == 0) uid = to_hex(serial, 4);
    return code;
}

std::int32_t uid_t5557(std::int32_t handle, std::string& uid) {
    std::uint8_t page[8] = {};
    const std::int32_t code = rdpage_t5557(handle, 1, 8, page);
    if (code == 0) uid = to_hex(page + 4, 4);
    return code;
}

std::int32_t uid_4442(std::int32_t device, std::string& uid) {
    unsigned char serial[4] = {};
    const std::int32_t code = srd_4442(device, 28, 4, serial);
    if (code == 0) uid = to_hex(serial, 4);
    return code;
}

// An AT24C64 has no serial: reading its header byte shows that it is there.
std::int32_t presence_c64(std::int32_t device, std::string&) {
    unsigned char byte = 0;
    const std::int32_t code = srd_24c64(device, 32, 1, &byte);
    return code > 0 ? 0 : code;
}

struct CardOps {
    Card card;
    ReaderKind reader;
    std::int32_t (*read_uid)(std::int32_t, std::string&); // also the presence probe
    bool has_uid;                                         // read_uid gives a serial
    KeyFn read_key;
    WriteKeyFn write_key; // returns the serial it read for the password
    RecordsFn read_records;
    KeyFn mark_data;
    IssueFn issue;
};

const CardOps kCardOps[] = {
    {Card::em4150, ReaderKind::rf, uid_4150, true, rdkey_4150, brisal_wrkey_4150_uid, rdrec_4150,
     wrdata_4150, brisal_issue_4150},
    {Card::t5557, ReaderKind::rf, uid_t5557, true, rdkey_t5557, brisal_wrkey_t5557_uid, nullptr,
     nullptr, brisal_issue_t5557},
    {Card::sle4442, ReaderKind::contact, uid_4442, true, rdkey_4442, brisal_wrkey_4442_uid, nullptr,
     nullptr, brisal_issue_4442},
    {Card::at24c64, ReaderKind::contact, presence_c64, false, nullptr, nullptr, rdrec_c64,
     wrdata_c64, nullptr},
};

// The row of `card`. A value that is no card kind gets an empty row (no
// functions), which unfit() refuses before anything is sent.
const CardOps& ops_of(Card card) {
    static const CardOps none{};
    for (const auto& ops : kCardOps)
        if (ops.card == card) return ops;
    return none;
}

bool is_no_card(std::int32_t code, ReaderKind kind) {
    return kind == ReaderKind::rf ? code == ZARVEL_STATUS_NO_TAG : code == MWIC_E_NO_CARD;
}

// Codes that say the reader itself did not answer or its line failed: the
// request was not written or no valid reply came (RF), or the contact reader
// is gone, closed, or failed on its transport.
bool is_link_failure(std::int32_t code, ReaderKind kind) {
    if (kind == ReaderKind::rf) return code == ZARVEL_FRAME_FAILURE || code == ZARVEL_WRITE_FAILED;
    return code == MWIC_E_NO_READER || code == MWIC_E_BAD_HANDLE || code == MWIC_E_IO;
}

Result result_of(std::int32_t code, ReaderKind kind) {
    Result r;
    r.code = code;
    r.meaning = meaning(code, kind);
    if (code == 0)
        r.outcome = Outcome::ok;
    else if (is_no_card(code, kind))
        r.outcome = Outcome::no_card;
    else if (is_link_failure(code, kind))
        r.outcome = Outcome::unreachable;
    else if (code == BRISAL_BAD_CHECKSUM)
        r.outcome = Outcome::bad_checksum;
    else
        r.outcome = Outcome::failed;
    return r;
}

Result bad_input(const std::string& why) {
    return {Outcome::bad_input, BRISAL_BAD_ARGUMENT, why};
}

// The card kind must suit the reader and the operation.
std::optional<Result> unfit(const Reader& reader, Card card, bool supported, const char* what) {
    const CardOps& ops = ops_of(card);
    if (ops.read_uid == nullptr)
        return bad_input("card kind " + std::to_string(static_cast<int>(card)) +
                         " is not a kind of card");
    if (ops.reader != reader.kind())
        return bad_input(std::string("an ") + card_name(card) + " card is read on the " +
                         (ops.reader == ReaderKind::rf ? "RF reader, not the contact reader"
                                                       : "contact reader, not the RF reader"));
    if (!supported) return bad_input(std::string("an ") + card_name(card) + " card has no " + what);
    return std::nullopt;
}

// As unfit, into out.result; true when the operation is refused.
template <class Out>
bool refused(const Reader& reader, Card card, bool supported, const char* what, Out& out) {
    auto r = unfit(reader, card, supported, what);
    if (r) out.result = *r;
    return r.has_value();
}

// Sleeps for `pause` unless stop is requested first; true when it was.
bool pause_or_stop(std::chrono::milliseconds pause, const std::stop_token& stop) {
    std::mutex lock;
    std::condition_variable_any wake;
    std::unique_lock<std::mutex> hold(lock);
    wake.wait_for(hold, stop, pause, [] { return false; });
    return stop.stop_requested();
}

Result cancelled() {
    return {Outcome::cancelled, 0, "cancelled while waiting for a card"};
}

// Runs `attempt` (one try of an operation whose first exchange finds the card;
// it returns the library's code) until the reader reports something other than
// "no card", the wait's time runs out, or the wait is cancelled. With timeout
// 0 it is tried once.
template <class Attempt>
Result with_wait(const Reader& reader, const Wait& wait, Attempt&& attempt) {
    const auto interval = std::clamp(wait.poll_interval, std::chrono::milliseconds(20),
                                     std::chrono::milliseconds(1000));
    const auto deadline = std::chrono::steady_clock::now() + std::max(wait.timeout, {});
    for (;;) {
        if (wait.stop.stop_requested()) return cancelled();
        Result result = result_of(attempt(), reader.kind());
        if (result.outcome != Outcome::no_card) return result;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            if (wait.timeout.count() > 0)
                result.meaning = "no card presented within " +
                                 std::to_string(wait.timeout.count()) + " ms (" + result.meaning +
                                 ")";
            return result;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (pause_or_stop(std::min(interval, left), wait.stop)) return cancelled();
    }
}

// The card's serial after an operation found the card (one exchange); empty
// for a card kind without one or when the read fails.
std::string uid_after(Reader& reader, const CardOps& ops) {
    std::string uid;
    if (ops.has_uid) ops.read_uid(reader.handle(), uid);
    return uid;
}

} // namespace

CardPresence wait_for_card(Reader& reader, Card card, const Wait& wait) {
    CardPresence presence;
    if (refused(reader, card, true, "", presence)) return presence;
    const CardOps& ops = ops_of(card);
    std::string uid;
    presence.result = with_wait(reader, wait, [&] { return ops.read_uid(reader.handle(), uid); });
    if (presence.result.ok()) presence.card_uid = uid;
    return presence;
}

KeyWrite write_record(Reader& reader, Card card, const Record& record,
                      const WriteOptions& options) {
    KeyWrite out;
    out.record = record;
    const CardOps& ops = ops_of(card);
    if (refused(reader, card, ops.write_key != nullptr, "key record", out)) return out;
    // The write reads the serial for the password and hands it back; a failed
    // serial read leaves the buffer as it was, so a mark shows whether it came.
    constexpr std::uint8_t kNoSerial[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    std::uint8_t serial[4] = {};
    std::int32_t code = 0;
    out.result = with_wait(reader, options.wait, [&] {
        std::copy(std::begin(kNoSerial), std::end(kNoSerial), serial);
        out.record = record;
        code = ops.write_key(reader.handle(), out.record.data(), serial);
        return code;
    });
    if (code == 0 || !std::equal(std::begin(serial), std::end(serial), std::begin(kNoSerial)))
        out.card_uid = to_hex(serial, 4);
    if (!out.result.ok() || !options.verify) return out;

    // The write said 0: believe it only when the card now holds these 24 bytes.
    // A read-back lost to the line proves nothing either way, so it is tried
    // again; only a read that returns exactly the record counts.
    Record back{};
    std::int32_t read = 0;
    for (int attempt = 0; attempt < kReadBackAttempts; ++attempt) {
        back.fill(0);
        read = ops.read_key(reader.handle(), back.data());
        if (read == 0 && back == out.record) {
            out.verified = true;
            return out;
        }
    }
    out.result.outcome = Outcome::not_verified;
    out.result.code = read;
    out.result.meaning = std::string(kNotVerifiedMeaning) +
                         (read == 0 ? " (the card holds another record)"
                                    : " (read back: " + meaning(read, reader.kind()) + ")");
    return out;
}

std::optional<Record> sealed(const Record& record) {
    Record out = record;
    if (brisal_seal(out.data()) != 0) return std::nullopt;
    return out;
}

KeyWrite write_key(Reader& reader, Card card, const Key& key, const WriteOptions& options) {
    return write_record(reader, card, to_record(key), options);
}

KeyRead read_key(Reader& reader, Card card, const Wait& wait) {
    KeyRead out;
    const CardOps& ops = ops_of(card);
    if (refused(reader, card, ops.read_key != nullptr, "key record", out)) return out;
    out.result = with_wait(reader, wait, [&] {
        out.record.fill(0);
        return ops.read_key(reader.handle(), out.record.data());
    });
    if (out.result.ok() || out.result.outcome == Outcome::bad_checksum)
        out.card_uid = uid_after(reader, ops);
    if (out.result.ok()) {
        try {
            out.key = from_record(out.record);
        } catch (const KeyError&) {
            // A valid record that is not a guest key (a data card, say): the bytes
            // are returned and the key stays empty.
        }
    }
    return out;
}

RecordsRead read_records(Reader& reader, Card card, std::int32_t first, std::int32_t count,
                         const Wait& wait) {
    RecordsRead out;
    out.first = first;
    const CardOps& ops = ops_of(card);
    if (refused(reader, card, ops.read_records != nullptr, "data records", out)) return out;
    if (count < 0 || count > kMaxRecordCount) {
        out.result = bad_input("the record count " + std::to_string(count) + " is outside 0 to " +
                               std::to_string(kMaxRecordCount));
        return out;
    }
    // One spare record's room, so a library that wrote one record too many
    // could never write past the buffer.
    std::vector<std::uint8_t> buffer(kDataRecordSize * (static_cast<std::size_t>(count) + 1));
    std::int32_t delivered = 0;
    out.result = with_wait(reader, wait, [&] {
        delivered = count;
        out.first = first;
        return ops.read_records(reader.handle(), buffer.data(), &delivered, &out.first,
                                out.header.data());
    });
    if (out.result.outcome != Outcome::no_card && out.result.outcome != Outcome::cancelled &&
        out.result.outcome != Outcome::unreachable)
        out.card_uid = uid_after(reader, ops);
    delivered = std::clamp(delivered, 0, count);
    out.records.resize(static_cast<std::size_t>(delivered));
    for (std::size_t i = 0; i < out.records.size(); ++i)
        std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(i * kDataRecordSize),
                    kDataRecordSize, out.records[i].begin());
    return out;
}

Result mark_data_card(Reader& reader, Card card, std::uint8_t sequence, const Wait& wait) {
    const CardOps& ops = ops_of(card);
    if (auto r = unfit(reader, card, ops.mark_data != nullptr, "data-card header")) return *r;
    return with_wait(reader, wait, [&] {
        std::uint8_t header[2] = {BRISAL_DATA_CARD_MARKER, sequence};
        return ops.mark_data(reader.handle(), header);
    });
}

Issue issue_card(Reader& reader, Card card, const Wait& wait) {
    Issue out;
    const CardOps& ops = ops_of(card);
    if (refused(reader, card, ops.issue != nullptr, "card password", out)) return out;
    out.result = with_wait(reader, wait, [&] { return ops.issue(reader.handle()); });
    if (out.result.ok()) out.card_uid = uid_after(reader, ops);
    return out;
}

} // namespace frontdesk
