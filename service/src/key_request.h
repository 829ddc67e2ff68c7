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

#include "frontdesk.h"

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

/// The card kinds that carry a key record.
enum class CardKind { em4150, t5557, sle4442 };

/// "em4150", "t5557", "sle4442".
const char* card_name(CardKind card);
/// The kind named `name`, or nothing.
std::optional<CardKind> card_from_name(const std::string& name);
/// True for cards the contact reader takes (sle4442); the others are RF tags.
bool is_contact_card(CardKind card);

/// The key and its dates are the front-desk layer's own types: a request is
/// checked into them and handed to the layer as it is.
using DateTime = frontdesk::DateTime;
using TimeOfDay = frontdesk::TimeOfDay;
/// The key's members; key_from_json fills valid_from (now when absent) and
/// valid_to (required), the others keep the form's initial values.
using KeyValues = frontdesk::Key;

/// POST /v1/keys, checked.
struct EncodeBody {
    std::string reader;
    CardKind card = CardKind::em4150;
    KeyValues key;
    bool verify = true;
};

/// "YYYY-MM-DDTHH:MM" (the API's date-time).
std::string format_date_time(const DateTime& t);
/// "HH:MM".
std::string format_time(const TimeOfDay& t);
/// Reads "YYYY-MM-DDTHH:MM" (seconds ":SS" allowed and dropped; a blank for
/// the T too); nothing unless the date exists and the year lies in 2000 to 2099.
std::optional<DateTime> parse_date_time(const std::string& text);
/// Reads "HH:MM" (00:00 to 23:59).
std::optional<TimeOfDay> parse_time(const std::string& text);

/// The key in JSON: the members of KeyValues, dates as "YYYY-MM-DDTHH:MM".
nlohmann::json key_to_json(const KeyValues& key);

/// Checks a "key" object. `now` is the current minute, valid_from's default.
/// valid_to is required. Throws RequestError (members named "key.room" ...).
KeyValues key_from_json(const nlohmann::json& key, const DateTime& now);

/// Parses and checks a POST /v1/keys body. Throws RequestError.
EncodeBody parse_encode_body(const std::string& body, const DateTime& now);

/// Checks a query string's parameters against the names allowed; an unknown
/// or repeated name is a 400.
void check_query(const std::multimap<std::string, std::string>& params,
                 const std::vector<std::string>& allowed);

/// The card of GET /v1/readers/NAME/key (?card=). Throws RequestError.
CardKind parse_card_param(const std::multimap<std::string, std::string>& params);

/// GET /v1/journal's limit (default 50, 1 to 1000) and before. Throws RequestError.
struct JournalQuery {
    int limit = 50;
    std::optional<long long> before;
};
JournalQuery parse_journal_query(const std::multimap<std::string, std::string>& params);

/// The current local time to the minute.
DateTime local_now();

} // namespace keycardd
