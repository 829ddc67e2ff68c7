/*
 * Builds, frames and parses the link's text records: a two-character type and '|', then fields,
 * each a two-character id followed directly by its value and a closing '|'. frame wraps to_text's
 * output in STX and ETX, but only after checking the type, the ids and the values and that the
 * whole fits kMaxRecordBytes. parse_text reverses to_text on a body whose framing bytes are
 * already removed. RecordParser::feed cuts a byte stream into records across calls, keeping the
 * partial body and a count of discarded bytes between calls, so a record split over two reads is
 * still joined. It reports each discarded run with a DropReason.
 */
#include "pmslink/record.h"

namespace pmslink {

namespace {

// Largest body between STX and ETX.
constexpr std::size_t kMaxBody = kMaxRecordBytes - 2;

// Types are stricter than ids: "KR" or "L2" pass, while "kr", "K" or "K|" fail.
bool valid_type(std::string_view type) {
    if (type.size() != 2) return false;
    for (char c : type)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

bool framing_char(char c) {
    return c == '|' || c == kStx || c == kEtx;
}

// Any two characters pass except '|', STX and ETX, so ids such as "G#" or "$2" are allowed.
bool valid_id(std::string_view id) {
    return id.size() == 2 && !framing_char(id[0]) && !framing_char(id[1]);
}

} // namespace

// Linear search that returns the first match, so for a repeated id only the first value is seen;
// the pointer is invalidated once fields changes.
const std::string* Record::find(std::string_view id) const {
    for (const Field& f : fields)
        if (f.id == id) return &f.value;
    return nullptr;
}

// A missing field gives a copy of fallback, while a field present with an empty value gives "".
std::string Record::get(std::string_view id, std::string_view fallback) const {
    const std::string* v = find(id);
    return v ? *v : std::string(fallback);
}

// Appends without looking for an existing id, so adding one id twice yields two fields; returning
// *this lets calls chain.
Record& Record::add(std::string id, std::string value) {
    fields.push_back({std::move(id), std::move(value)});
    return *this;
}

// No checks are made here: type "KA" with AS=OK and CT=x gives "KA|ASOK|CTx|", and a record
// without fields gives "KA|".
std::string to_text(const Record& record) {
    std::string out = record.type + "|";
    for (const Field& f : record.fields)
        out += f.id + f.value + "|";
    return out;
}

std::optional<std::string> frame(const Record& record) {
    if (!valid_type(record.type)) return std::nullopt;
    for (const Field& f : record.fields) {
        if (!valid_id(f.id)) return std::nullopt;
        for (char c : f.value)
            if (framing_char(c)) return std::nullopt;
    }
    std::string out;
    out += kStx;
    out += to_text(record);
    out += kEtx;
    // The size is only known once every field is added; the limit counts the STX and ETX bytes
    // too.
    if (out.size() > kMaxRecordBytes) return std::nullopt;
    return out;
}

// "KR" alone parses as a record with no fields, and "KR|ASOK" parses although the final '|' is
// missing.
std::optional<Record> parse_text(std::string_view body) {
    if (body.size() < 2 || !valid_type(body.substr(0, 2))) return std::nullopt;
    Record record;
    record.type = std::string(body.substr(0, 2));
    if (body.size() == 2) return record;
    if (body[2] != '|') return std::nullopt;
    std::size_t pos = 3;
    while (pos < body.size()) {
        std::size_t bar = body.find('|', pos);
        // The last field's '|' is sometimes left out before ETX; take it whole.
        const std::size_t end = bar == std::string_view::npos ? body.size() : bar;
        std::string_view piece = body.substr(pos, end - pos);
        // An empty piece, as in "KR||", has no id and rejects the whole record; "KR|AB|" gives
        // field AB with an empty value.
        if (piece.size() < 2) return std::nullopt;
        for (char c : piece)
            if (c == kStx || c == kEtx) return std::nullopt;
        record.fields.push_back({std::string(piece.substr(0, 2)), std::string(piece.substr(2))});
        // After the last '|' pos equals the size, and without one end + 1 exceeds it, so either
        // way the loop ends.
        pos = end + 1;
    }
    return record;
}

const char* drop_reason_name(DropReason reason) {
    switch (reason) {
    case DropReason::stray:
        return "stray bytes";
    case DropReason::oversized:
        return "oversized record";
    case DropReason::malformed:
        return "malformed record";
    case DropReason::truncated:
        return "truncated record";
    }
    // Reached only for a value outside the four enumerators.
    return "dropped";
}

// body_ holds neither STX nor ETX, so a rejected record's drop size adds 2 for them.
void RecordParser::finish(Result& out) {
    if (auto record = parse_text(body_))
        out.records.push_back(std::move(*record));
    else
        out.drops.push_back({DropReason::malformed, body_.size() + 2});
    body_.clear();
}

// idle counts bytes between records, body collects one record, and skipping discards an oversized
// record up to its ETX. State carries over between calls, so a drop can be reported by a later
// call than the one that saw the bytes.
RecordParser::Result RecordParser::feed(std::string_view data) {
    Result out;
    for (char c : data) {
        if (c == kStx) {
            // Before starting afresh, whatever preceded this STX is reported: stray bytes, a body
            // cut off without ETX (its size plus 1 for its STX), or an oversized record still
            // being skipped.
            if (state_ == State::idle && dropped_ > 0)
                out.drops.push_back({DropReason::stray, dropped_});
            else if (state_ == State::body)
                out.drops.push_back({DropReason::truncated, body_.size() + 1});
            else if (state_ == State::skipping)
                out.drops.push_back({DropReason::oversized, dropped_});
            body_.clear();
            dropped_ = 0;
            state_ = State::body;
            continue;
        }
        switch (state_) {
        case State::idle:
            // Bytes outside STX…ETX, a lone ETX among them, are only counted here; they are
            // reported when the next STX arrives.
            ++dropped_;
            break;
        case State::body:
            if (c == kEtx) {
                finish(out);
                state_ = State::idle;
            } else if (body_.size() == kMaxBody) {
                // One byte too many: the record can no longer fit.
                dropped_ = body_.size() + 2;
                body_.clear();
                // dropped_ now counts STX, the kept body and this byte; a body of kMaxBody + 1
                // bytes followed by ETX is therefore reported as kMaxRecordBytes + 1 bytes.
                // Releasing the buffer drops the memory of the discarded body.
                body_.shrink_to_fit();
                state_ = State::skipping;
            } else {
                body_ += c;
            }
            break;
        case State::skipping:
            ++dropped_;
            if (c == kEtx) {
                // The count already includes this ETX.
                out.drops.push_back({DropReason::oversized, dropped_});
                dropped_ = 0;
                state_ = State::idle;
            }
            break;
        }
    }
    // A record split across calls is returned by the call that sees its ETX.
    return out;
}

} // namespace pmslink
