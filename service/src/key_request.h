// Request bodies and query strings to typed values, with no I/O: every fault
// is a RequestError that names the member. Malformed JSON, a member of the
// wrong type or an unknown member is a bad request (400); a value outside
// its field is unprocessable (422). Nothing here touches a card.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "frontdesk_model.h"

namespace keycardd {

/// HTTP statuses of request faults.
inline constexpr int kBadRequest = 400;
inline constexpr int kUnprocessable = 422;

/// One field fault: the member as the client wrote it ("key.room") and the sentence.
struct FieldFault {
    std::string member;
    std::string message;
};

/// A request the service will not carry out; what() is the first sentence.
class RequestError : public std::runtime_error {
  public:
    RequestError(int status, std::string message, std::vector<FieldFault> fields = {})
        : std::runtime_error(std::move(message)), status_(status), fields_(std::move(fields)) {}
    int status() const { return status_; }
    /// For 422: every field out of range, in the order of the key's bytes.
    const std::vector<FieldFault>& fields() const { return fields_; }

  private:
    int status_;
    std::vector<FieldFault> fields_;
};

/// The card kinds that hold keys, as messages list them: "em4150, t5557 or sle4442".
std::string key_card_names();

/// POST /v1/keys, checked.
struct EncodeBody {
    std::string reader;
    frontdesk::Card card = frontdesk::Card::em4150;
    frontdesk::Key key;
    /// The hotel's room number of the key's place ("1205"): as the request
    /// gave it, else as the room map gives it; empty when the map knows none.
    std::string room_number;
    bool verify = true;
};

/// The key in JSON: the members of frontdesk::Key, dates as "YYYY-MM-DDTHH:MM"
/// and times of day as "HH:MM".
nlohmann::json key_to_json(const frontdesk::Key& key);

/// Maps a "key" object onto frontdesk::Key: members the request leaves out
/// keep the form's initial values, valid_from is `now` when absent, valid_to
/// is required. "room_number" (a text) stands for area, floor and room as
/// `rooms` places it; it is written into *room_number when given. A member of
/// the wrong type or an unknown member is a 400. The layer's check of a key
/// to issue at `now` (every field error at once, an end before the start or
/// before `now`), a text that is no date or time, a room number the map does
/// not know and room_number beside area, floor or room are a 422 (members
/// named "key.room" ...). Throws RequestError.
frontdesk::Key key_from_json(const nlohmann::json& key, const frontdesk::DateTime& now,
                             const frontdesk::RoomMap& rooms = frontdesk::RoomMap(),
                             std::string* room_number = nullptr);

/// Parses and checks a POST /v1/keys body, the key as key_from_json does.
/// Throws RequestError.
EncodeBody parse_encode_body(const std::string& body, const frontdesk::DateTime& now,
                             const frontdesk::RoomMap& rooms = frontdesk::RoomMap());

/// Checks a query string's parameters against the names allowed; an unknown
/// or repeated name is a 400.
void check_query(const std::multimap<std::string, std::string>& params,
                 const std::vector<std::string>& allowed);

/// The card of GET /v1/readers/NAME/key (?card=): a card kind that holds
/// keys. Throws RequestError.
frontdesk::Card parse_card_param(const std::multimap<std::string, std::string>& params);

/// GET /v1/journal's limit (default 50, 1 to 1000), before, and room_number
/// (rows of that room only). Throws RequestError.
struct JournalQuery {
    int limit = 50;
    std::optional<long long> before;
    std::optional<int> room = {};
    std::string room_number; ///< empty: every row
    std::string card_uid = {};
    std::string operator_name = {};
    std::string from = {}; ///< UTC "YYYY-MM-DDTHH:MM:SSZ"
    std::string to = {};
};
JournalQuery parse_journal_query(const std::multimap<std::string, std::string>& params);

} // namespace keycardd
