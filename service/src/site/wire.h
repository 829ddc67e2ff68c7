// What a site and its desks say to each other, as JSON, with no I/O. The
// site hands a desk jobs (a key to write, a key to read) and the desk sends
// back what came of each. A malformed message is a RequestError (400) naming
// the member.
//
// A job, as the site's poll answer carries it:
//   {"id": 17, "reader": "rf", "kind": "write", "operation": "write-key",
//    "card": "em4150", "key": {...}, "verify": true, "workstation": "FD-2"}
// ("key", "verify", "room_number" and "reservation" for writes only; "id"
// is the site's journal row.)
//
// A result, as the desk posts it:
//   {"status": "ok", "message": "", "result": 0, "meaning": "...",
//    "record": "...", "card_uid": "...", "verified": true, "key": {...},
//    "desk_journal_id": 5}
// ("result" null when the card was never tried; "key" for reads that found one.)
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "frontdesk_model.h"
#include "journal.h"
#include "operations.h"

namespace keycardd::site {

/// One card operation the site hands a desk.
struct DeskJob {
    std::int64_t id = 0;                 ///< the site's journal row of it
    std::string reader;                  ///< the desk's own name of the reader
    bool write = true;                   ///< a key to write; false: a key to read
    std::string operation = "write-key"; ///< the journal's word for it
    frontdesk::Card card = frontdesk::Card::em4150;
    frontdesk::Key key; ///< writes only
    bool verify = true; ///< writes only
    std::string workstation;
    std::string room_number; ///< writes: the hotel's room number, when known
    std::string reservation; ///< writes: the PMS's reservation number, when sent
};

/// What a desk's operation came to.
struct DeskResult {
    OpStatus status = OpStatus::ok;
    std::string message;
    std::optional<int> result;
    std::string meaning;
    std::string record;
    std::string card_uid;
    bool verified = false;
    std::optional<frontdesk::Key> key; ///< reads: the key found
    std::int64_t desk_journal_id = 0;  ///< the row in the desk's own journal; 0 when none
};

/// The word for a status on the wire ("ok", "card_failed", "no_card", ...).
const char* status_word(OpStatus status);
/// The status a word names, or nothing.
std::optional<OpStatus> status_from_word(const std::string& word);

nlohmann::json job_to_json(const DeskJob& job);
/// Throws RequestError (400) naming the member at fault.
DeskJob job_from_json(const nlohmann::json& json);

nlohmann::json result_to_json(const DeskResult& result);
/// Throws RequestError (400) naming the member at fault.
DeskResult result_from_json(const nlohmann::json& json);

/// A desk's outcomes as a result, and a result as the site's outcomes
/// (journal_id left 0 for the caller to set).
DeskResult to_result(const EncodeOutcome& out);
DeskResult to_result(const ReadOutcome& out);
EncodeOutcome to_encode_outcome(const DeskResult& result);
ReadOutcome to_read_outcome(const DeskResult& result);

/// The row's closing columns for a result.
JournalFinish to_journal_finish(const DeskResult& result, bool write, bool verify);

} // namespace keycardd::site
