// The HTTP request-to-key mapping of keycardd: a request target (the query of
// GET /v1/readers/NAME/key and GET /v1/journal) and a POST /v1/keys body, as
// any client may send them, to a validated key or a 400/422.
//
// Input: the request target, a newline, then the body (any bytes).
//
// Checks: the only failure is a RequestError with status 400 or 422 (a 422
// names at least one member); a body taken is strict JSON (no NUL, and the
// lenient parser reads the same value, so no member was given twice), its
// key passes the layer's validation, turns into a record that reads back as
// itself, and its JSON form maps back onto the same key.
#include <string>

#include "frontdesk_model.h"
#include "fuzz_support.h"
#include "http/message.h"
#include "http/strict_json.h"
#include "key_request.h"

namespace {

using keycardd::RequestError;

const frontdesk::DateTime kNow{2026, 12, 12, 10, 15};

void check_refusal(const RequestError& e) {
    FUZZ_CHECK(e.status() == keycardd::kBadRequest || e.status() == keycardd::kUnprocessable);
    FUZZ_CHECK(std::string(e.what()).size() > 0);
    if (e.status() == keycardd::kUnprocessable) FUZZ_CHECK(!e.fields().empty());
}

bool same_key(const frontdesk::Key& a, const frontdesk::Key& b) {
    return frontdesk::to_record(a) == frontdesk::to_record(b);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    const std::string_view target = input.substr(0, newline);
    const std::string body(newline == std::string_view::npos ? std::string_view()
                                                             : input.substr(newline + 1));

    if (const auto t = keycardd::http::parse_target(target)) {
        FUZZ_CHECK(t->path.find('\0') == std::string::npos);
        try {
            keycardd::check_query(t->params, {"card"});
            const frontdesk::Card card = keycardd::parse_card_param(t->params);
            FUZZ_CHECK(frontdesk::holds_key(card));
        } catch (const RequestError& e) {
            check_refusal(e);
        }
        try {
            const auto q = keycardd::parse_journal_query(t->params);
            FUZZ_CHECK(q.limit >= 1 && q.limit <= 1000);
        } catch (const RequestError& e) {
            check_refusal(e);
        }
    }

    keycardd::EncodeBody taken;
    try {
        taken = keycardd::parse_encode_body(body, kNow);
    } catch (const RequestError& e) {
        check_refusal(e);
        return 0;
    }
    FUZZ_CHECK(body.find('\0') == std::string::npos);
    FUZZ_CHECK(keycardd::http::parse_strict_json(body) == nlohmann::json::parse(body));
    FUZZ_CHECK(!frontdesk::validate(taken.key).has_value());
    FUZZ_CHECK(frontdesk::holds_key(taken.card));
    const frontdesk::Record record = frontdesk::to_record(taken.key);
    FUZZ_CHECK(frontdesk::to_record(frontdesk::from_record(record)) == record);
    FUZZ_CHECK(
        same_key(keycardd::key_from_json(keycardd::key_to_json(taken.key), kNow), taken.key));
    return 0;
}
