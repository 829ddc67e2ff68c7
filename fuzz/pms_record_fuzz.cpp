// The PMS link's incremental record parser (pmslink::RecordParser) against a
// whole-input reference model, with any bytes cut into pieces of any size.
//
// Input: one byte, the piece size relative to '0' (0 feeds everything in one
// call), then the bytes the PMS sends.
//
// Checks: records and drops are the same however the bytes are cut, and the
// same as the reference (each STX starts a record; a record ends at its
// first ETX; a body longer than the limit is dropped as oversized, one cut
// short by an STX as truncated, one that does not parse as malformed, bytes
// outside records as stray when the next STX arrives). Every record framed
// again reads back as itself; it frames unless the original left out its
// last '|' at the very size limit.
#include <vector>

#include "fuzz_support.h"
#include "pmslink/record.h"

namespace {

using pmslink::DropReason;
using pmslink::Record;
using pmslink::RecordParser;

struct Outcome {
    std::vector<Record> records;
    std::vector<RecordParser::Drop> drops;
};

void append(Outcome& out, RecordParser::Result&& r) {
    for (auto& rec : r.records)
        out.records.push_back(std::move(rec));
    out.drops.insert(out.drops.end(), r.drops.begin(), r.drops.end());
}

bool same(const Record& a, const Record& b) {
    if (a.type != b.type || a.fields.size() != b.fields.size()) return false;
    for (std::size_t i = 0; i < a.fields.size(); ++i)
        if (a.fields[i].id != b.fields[i].id || a.fields[i].value != b.fields[i].value)
            return false;
    return true;
}

bool same(const Outcome& a, const Outcome& b) {
    if (a.records.size() != b.records.size() || a.drops.size() != b.drops.size()) return false;
    for (std::size_t i = 0; i < a.records.size(); ++i)
        if (!same(a.records[i], b.records[i])) return false;
    for (std::size_t i = 0; i < a.drops.size(); ++i)
        if (a.drops[i].reason != b.drops[i].reason || a.drops[i].bytes != b.drops[i].bytes)
            return false;
    return true;
}

// The rules, read off the whole input at once.
Outcome reference(std::string_view in) {
    constexpr std::size_t kMaxBody = pmslink::kMaxRecordBytes - 2;
    Outcome out;
    std::size_t stx = in.find(pmslink::kStx);
    if (stx == std::string_view::npos) return out;
    if (stx > 0) out.drops.push_back({DropReason::stray, stx});
    while (stx != std::string_view::npos) {
        const std::size_t next = in.find(pmslink::kStx, stx + 1);
        const std::string_view segment = in.substr(
            stx + 1, next == std::string_view::npos ? std::string_view::npos : next - stx - 1);
        const std::size_t etx = segment.find(pmslink::kEtx);
        if (etx == std::string_view::npos) {
            if (next != std::string_view::npos)
                out.drops.push_back(
                    {segment.size() > kMaxBody ? DropReason::oversized : DropReason::truncated,
                     segment.size() + 1});
        } else {
            if (etx > kMaxBody) {
                out.drops.push_back({DropReason::oversized, etx + 2});
            } else if (auto record = pmslink::parse_text(segment.substr(0, etx))) {
                out.records.push_back(std::move(*record));
            } else {
                out.drops.push_back({DropReason::malformed, etx + 2});
            }
            const std::size_t after = segment.size() - etx - 1;
            if (after > 0 && next != std::string_view::npos)
                out.drops.push_back({DropReason::stray, after});
        }
        stx = next;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::size_t piece = input.small();
    const std::string_view stream = input.rest();

    Outcome whole;
    {
        RecordParser parser;
        append(whole, parser.feed(stream));
    }
    Outcome cut;
    {
        RecordParser parser;
        for (std::size_t at = 0; at < stream.size(); at += piece == 0 ? stream.size() : piece)
            append(cut, parser.feed(stream.substr(at, piece == 0 ? stream.size() : piece)));
    }
    FUZZ_CHECK(same(whole, cut));
    FUZZ_CHECK(same(whole, reference(stream)));

    for (const Record& record : whole.records) {
        const auto framed = pmslink::frame(record);
        if (!framed) {
            // Only a record whose last '|' was left out, at the very limit.
            FUZZ_CHECK(pmslink::to_text(record).size() + 2 == pmslink::kMaxRecordBytes + 1);
            continue;
        }
        FUZZ_CHECK(framed->size() <= pmslink::kMaxRecordBytes);
        RecordParser again;
        const auto back = again.feed(*framed);
        FUZZ_CHECK(back.records.size() == 1 && back.drops.empty());
        FUZZ_CHECK(same(back.records[0], record));
    }
    return 0;
}
