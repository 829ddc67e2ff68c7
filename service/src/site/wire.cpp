/*
 * Converts desk jobs and results to and from JSON, and maps a result onto the outcome and journal
 * types on either side. Parsing goes through small readers (member, text, whole, flag, key_of),
 * and each of them throws a 400 RequestError naming the member, so job_from_json and
 * result_from_json stop at the first bad member. One table of status words serves both directions.
 * The to_* functions copy the shared fields member by member, and each one leaves out what its
 * target type lacks.
 */
#include "wire.h"

#include <iterator>

#include "journal.h"
#include "key_request.h"

namespace keycardd::site {

using nlohmann::json;

namespace {

// One row of the table, searched linearly by status_word (by status) and by status_from_word (by
// word).
struct StatusWord {
    OpStatus status;
    const char* word;
};

// One row per status: the word desks and the site use for it.
constexpr StatusWord kStatusWords[] = {
    {OpStatus::ok, "ok"},
    {OpStatus::card_failed, "card_failed"},
    {OpStatus::not_verified, "not_verified"},
    {OpStatus::bad_checksum, "bad_checksum"},
    {OpStatus::no_card, "no_card"},
    {OpStatus::busy, "busy"},
    {OpStatus::unreachable, "unreachable"},
    {OpStatus::stopping, "stopping"},
    {OpStatus::journal_failed, "journal_failed"},
    {OpStatus::unknown_reader, "unknown_reader"},
    {OpStatus::wrong_reader, "wrong_reader"},
    {OpStatus::invalid_key, "invalid_key"},
    {OpStatus::withdrawn, "withdrawn"},
};

// Every parse failure ends here, so each one is a kBadRequest RequestError; [[noreturn]] lets
// callers go on without a return after it.
[[noreturn]] void bad(const std::string& message) {
    throw RequestError(kBadRequest, message);
}

// Accepts any JSON type, null included; only absence is an error.
const json& member(const json& doc, const char* name) {
    auto it = doc.find(name);
    if (it == doc.end()) bad(std::string("the message needs ") + name);
    return *it;
}

// Absent and null are treated alike. An optional member that is missing comes back as an empty
// string, so a caller cannot tell it from "". A member that is present but not a string is refused
// even when it is optional.
std::string text(const json& doc, const char* name, bool required = true) {
    auto it = doc.find(name);
    if (it == doc.end() || it->is_null()) {
        if (required) bad(std::string("the message needs ") + name);
        return {};
    }
    if (!it->is_string()) bad(std::string(name) + " must be a string");
    return it->get<std::string>();
}

// The bounds are inclusive, and is_number_integer refuses 17.0 and "17". For example, an "id" of 0
// fails against lo = 1 with "id is out of range".
std::int64_t whole(const json& doc, const char* name, std::int64_t lo, std::int64_t hi) {
    const json& v = member(doc, name);
    if (!v.is_number_integer()) bad(std::string(name) + " must be an integer");
    const auto n = v.get<std::int64_t>();
    if (n < lo || n > hi) bad(std::string(name) + " is out of range");
    return n;
}

// Only absence yields the fallback: a member present as null is not boolean and is refused.
bool flag(const json& doc, const char* name, bool fallback) {
    auto it = doc.find(name);
    if (it == doc.end()) return fallback;
    if (!it->is_boolean()) bad(std::string(name) + " must be true or false");
    return it->get<bool>();
}

// Any RequestError from key_from_json, whatever its code, is thrown again as a 400 with the same
// text. The key is judged against the current minute.
frontdesk::Key key_of(const json& doc) {
    try {
        return key_from_json(member(doc, "key"), frontdesk::current_minute());
    } catch (const RequestError& e) {
        bad(e.what()); // a bad key from the other end is a malformed message
    }
}

} // namespace

// A status with no row in the table goes out as "card_failed".
const char* status_word(OpStatus status) {
    for (const auto& row : kStatusWords)
        if (row.status == status) return row.word;
    return "card_failed";
}

// The match is exact and case-sensitive: "OK" names nothing and gives nullopt.
std::optional<OpStatus> status_from_word(const std::string& word) {
    for (const auto& row : kStatusWords)
        if (word == row.word) return row.status;
    return std::nullopt;
}

// For reads the write-only members are left out entirely, and job_from_json does not look for them
// on reads.
json job_to_json(const DeskJob& job) {
    json j = {{"id", job.id},
              {"reader", job.reader},
              {"kind", job.write ? "write" : "read"},
              {"operation", job.operation},
              {"card", frontdesk::card_name(job.card)},
              {"workstation", job.workstation}};
    if (job.write) {
        j["key"] = key_to_json(job.key);
        j["verify"] = job.verify;
        j["room_number"] = job.room_number;
        j["reservation"] = job.reservation;
    }
    return j;
}

// Members are checked in this order: id (at least 1), reader, kind, operation, card, and for
// writes key. The first one at fault is the one named in the error.
DeskJob job_from_json(const json& doc) {
    if (!doc.is_object()) bad("a job must be an object");
    DeskJob job;
    job.id = whole(doc, "id", 1, INT64_MAX);
    job.reader = text(doc, "reader");
    const std::string kind = text(doc, "kind");
    // Kind must be spelled exactly "write" or "read".
    if (kind != "write" && kind != "read") bad("kind must be \"write\" or \"read\"");
    job.write = kind == "write";
    job.operation = text(doc, "operation");
    const auto card = frontdesk::parse_card(text(doc, "card"));
    // A card name that does not parse, or a card kind for which holds_key is false, is refused
    // with the same message.
    if (!card || !frontdesk::holds_key(*card)) bad("card names no card kind that holds keys");
    job.card = *card;
    job.workstation = text(doc, "workstation", false);
    // The write-only fields are filled only for writes. A read keeps DeskJob's defaults, so its
    // key is default-made and verify stays true.
    if (job.write) {
        job.key = key_of(doc);
        job.verify = flag(doc, "verify", true);
        job.room_number = text(doc, "room_number", false);
        job.reservation = text(doc, "reservation", false);
    }
    return job;
}

// Every member is always written. result and key are null when the optional is empty, which
// result_from_json reads back as absent.
json result_to_json(const DeskResult& r) {
    return {{"status", status_word(r.status)},
            {"message", r.message},
            {"result", r.result ? json(*r.result) : json(nullptr)},
            {"meaning", r.meaning},
            {"record", r.record},
            {"card_uid", r.card_uid},
            {"verified", r.verified},
            {"key", r.key ? key_to_json(*r.key) : json(nullptr)},
            {"desk_journal_id", r.desk_journal_id}};
}

DeskResult result_from_json(const json& doc) {
    if (!doc.is_object()) bad("a result must be an object");
    DeskResult r;
    // A missing status and a status word that is not in the table are both refused.
    const auto status = status_from_word(text(doc, "status"));
    if (!status) bad("status names no outcome");
    r.status = *status;
    r.message = text(doc, "message", false);
    // A null or absent result leaves the optional empty. A present result must be an integer in
    // int range, so the cast below cannot narrow it.
    if (auto it = doc.find("result"); it != doc.end() && !it->is_null())
        r.result = static_cast<int>(whole(doc, "result", INT32_MIN, INT32_MAX));
    r.meaning = text(doc, "meaning", false);
    r.record = text(doc, "record", false);
    r.card_uid = text(doc, "card_uid", false);
    r.verified = flag(doc, "verified", false);
    // key_of finds "key" again by itself; this check only skips absent or null keys.
    if (auto it = doc.find("key"); it != doc.end() && !it->is_null()) r.key = key_of(doc);
    // An absent id leaves 0. A null one is present, so whole refuses it as not an integer.
    if (doc.contains("desk_journal_id"))
        r.desk_journal_id = whole(doc, "desk_journal_id", 0, INT64_MAX);
    return r;
}

// Encodes carry no key back.
DeskResult to_result(const EncodeOutcome& out) {
    return {.status = out.status,
            .message = out.message,
            .result = out.result,
            .meaning = out.meaning,
            .record = out.record,
            .card_uid = out.card_uid,
            .verified = out.verified,
            .key = std::nullopt,
            .desk_journal_id = out.journal_id};
}

// Reads are never verified.
DeskResult to_result(const ReadOutcome& out) {
    return {.status = out.status,
            .message = out.message,
            .result = out.result,
            .meaning = out.meaning,
            .record = out.record,
            .card_uid = out.card_uid,
            .verified = false,
            .key = out.key,
            .desk_journal_id = out.journal_id};
}

// desk_journal_id is not carried over, so journal_id stays at its default.
EncodeOutcome to_encode_outcome(const DeskResult& r) {
    EncodeOutcome out;
    out.status = r.status;
    out.message = r.message;
    out.result = r.result;
    out.meaning = r.meaning;
    out.record = r.record;
    out.card_uid = r.card_uid;
    out.verified = r.verified;
    return out;
}

// verified and desk_journal_id are dropped, since a read has neither.
ReadOutcome to_read_outcome(const DeskResult& r) {
    ReadOutcome out;
    out.status = r.status;
    out.message = r.message;
    out.result = r.result;
    out.meaning = r.meaning;
    out.record = r.record;
    out.key = r.key;
    out.card_uid = r.card_uid;
    return out;
}

JournalFinish to_journal_finish(const DeskResult& r, bool write, bool verify) {
    JournalFinish f;
    f.result = r.result;
    // A failure that carries only a message still records text. For example, meaning "" with
    // message "no card on the reader" stores the message.
    f.meaning = r.meaning.empty() ? r.message : r.meaning;
    f.card_uid = r.card_uid;
    // verified is recorded only for writes that asked to verify. Reads and unverified writes store
    // nothing, not false.
    f.verified = write && verify ? std::optional(r.verified) : std::nullopt;
    f.record = r.record;
    // A read that found a key records its room and validity window as ISO text; writes leave these
    // columns unset.
    if (!write && r.key) {
        f.room = r.key->room;
        f.valid_from = frontdesk::to_iso(r.key->valid_from);
        f.valid_to = frontdesk::to_iso(r.key->valid_to);
    }
    return f;
}

} // namespace keycardd::site
