/*
 * Checks and carries out the PMS's key requests. plan() validates a request's fields with
 * request_fault(), looks up its encoder and room and builds a KeyOrder, touching nothing;
 * carry_out() then journals a check-out, or writes or reads a key through the CardDesk, and turns
 * the CardResult into a KA. Key writes take the door's card serial from RoomSerials under
 * serial_mutex_: a new number for new keys, room moves and the first duplicate, the current one
 * for later duplicates. Every KA is built by answer(), which echoes only fields that pass
 * field_fault() and cleans its clear text.
 */
#include "pmslink/keys.h"

#include <algorithm>
#include <cstdio>

namespace pmslink {

namespace {

bool all_digits(std::string_view s) {
    // An empty string is refused, so each parser below rejects an empty field.
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Only called on checked digit strings of two characters, so it cannot overflow.
int number(std::string_view s) {
    int v = 0;
    for (char c : s)
        v = v * 10 + (c - '0');
    return v;
}

// "YYMMDD" as a date in 2000 to 2099.
std::optional<frontdesk::DateTime> parse_date(const std::string& s) {
    // The years are 2000 to 2099. Day and month are checked together, so month 02 with day 30 is
    // refused.
    if (s.size() != 6 || !all_digits(s)) return std::nullopt;
    frontdesk::DateTime t;
    t.year = 2000 + number(s.substr(0, 2));
    t.month = number(s.substr(2, 2));
    t.day = number(s.substr(4, 2));
    if (!frontdesk::is_valid_date(t.year, t.month, t.day)) return std::nullopt;
    return t;
}

// A departure time DT into t's time of day: "HH:MM" as the interface
// defines it, or "HHMM" and "HHMMSS" as bridges send it (seconds dropped:
// keys hold minutes).
bool parse_time(const std::string& s, frontdesk::DateTime& t) {
    std::string digits = s;
    // "14:30" becomes "1430". Any other string keeps its form, so "14:3" fails the digit check.
    if (s.size() == 5 && s[2] == ':') digits = s.substr(0, 2) + s.substr(3);
    if ((digits.size() != 4 && digits.size() != 6) || !all_digits(digits)) return false;
    const int h = number(digits.substr(0, 2)), m = number(digits.substr(2, 2));
    const int sec = digits.size() == 6 ? number(digits.substr(4, 2)) : 0;
    // On failure t is left unchanged, and the caller refuses the request.
    if (h > 23 || m > 59 || sec > 59) return false;
    t.hour = h;
    t.minute = m;
    return true;
}

// DT as the interface writes it: "HH:MM".
std::string departure_time(const frontdesk::DateTime& t) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d", t.hour, t.minute);
    return buf;
}

} // namespace

const EncoderEntry* Settings::encoder(const std::string& kc) const {
    // Returns the first match; the configuration refuses duplicate KCs.
    for (const EncoderEntry& e : encoders)
        if (e.kc == kc) return &e;
    return nullptr;
}

// --- serial numbers --------------------------------------------------------

std::string room_key(const Place& place) {
    // Numbers print without leading zeros, so two room numbers that map to one place share one
    // key.
    return std::to_string(place.area) + "/" + std::to_string(place.floor) + "/" +
           std::to_string(place.room);
}

int MemoryRoomSerials::current(const std::string& room_key) {
    auto it = serials_.find(room_key);
    return it == serials_.end() ? 0 : it->second;
}

void MemoryRoomSerials::store(const std::string& room_key, int serial) {
    serials_[room_key] = serial;
}

int next_serial(int serial) {
    // For example 0 gives 1, 254 gives 255 and 255 gives 1. A negative value also restarts at 1.
    return serial >= 255 || serial < 0 ? 1 : serial + 1;
}

// --- fields ----------------------------------------------------------------

namespace {

// The longest value taken in each field of a request. Every field echoed in
// a KA is bounded, so a KA always fits in a record (see the static_assert).
struct FieldLimit {
    const char* id;
    std::size_t max;
};
// The lengths are in bytes, so a GN in a multi-byte encoding holds fewer than 64 letters.
constexpr FieldLimit kFieldLimits[] = {
    {"KC", 8},  {"KT", 2}, {"RN", 16}, {"RO", 16}, {"WS", 64}, {"G#", 32},
    {"GN", 64}, {"GD", 8}, {"DT", 8},  {"DA", 8},  {"TI", 8},
};
// Any other field.
constexpr std::size_t kMaxOtherField = 64;
// Fields that only name a person, never echoed or journalled: letters
// beyond ASCII (in the PMS's own encoding) are taken there.
constexpr const char* kNameFields[] = {"GN"};

std::size_t field_limit(std::string_view id) {
    for (const auto& f : kFieldLimits)
        if (id == f.id) return f.max;
    return kMaxOtherField;
}

// The longest KA: STX, "KA|", AS, the echoed KC, WS, G# and RN, CT, DA, TI,
// $2 (a UID of up to 32 hex digits), GD and DT, ETX; each field two
// characters of ID and a '|'.
constexpr std::size_t kLongestAnswer = 2 + 3 + (3 + 2) + (3 + 8) + (3 + 64) + (3 + 32) + (3 + 16) +
                                       (3 + kMaxClearText) + (3 + 6) + (3 + 6) + (3 + 32) +
                                       (3 + 6) + (3 + 5);
static_assert(kLongestAnswer <= kMaxRecordBytes, "a KA must always fit in a record");

// Why `value` cannot stand in field `id`, or nullopt when it can.
std::optional<std::string> field_fault(std::string_view id, std::string_view value) {
    // The message does not quote a bad ID, so it stays printable.
    for (char c : id)
        if (c < 0x20 || c > 0x7E) return std::string("Field ID holds a non-printable character");
    const std::string name = "Field " + std::string(id);
    if (value.size() > field_limit(id))
        return name + " is longer than " + std::to_string(field_limit(id)) + " characters";
    const bool names_a_person =
        std::find(std::begin(kNameFields), std::end(kNameFields), id) != std::end(kNameFields);
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        // Control characters such as tab and DEL are refused in every field. Bytes above 0x7F are
        // allowed only in GN.
        if (b < 0x20 || b == 0x7F || (b > 0x7F && !names_a_person))
            return name + " holds a non-printable character";
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> request_fault(const Record& request) {
    // Reports the first fault in field order. A repeated ID is found at its second occurrence,
    // before that field's own value is checked.
    for (std::size_t i = 0; i < request.fields.size(); ++i) {
        const Field& f = request.fields[i];
        for (std::size_t j = 0; j < i; ++j)
            if (request.fields[j].id == f.id) return "Field " + f.id + " appears twice";
        if (auto fault = field_fault(f.id, f.value)) return fault;
    }
    return std::nullopt;
}

// --- answers -------------------------------------------------------------

Record answer(const Record& request, const char* as, const std::string& ct,
              const frontdesk::LocalTime& now) {
    Record ka;
    ka.type = "KA";
    // AS comes first, then the echoed fields, CT, DA and TI.
    ka.add("AS", as);
    // A value that breaks the field rules is not echoed.
    for (const char* id : {"KC", "WS", "G#", "RN"})
        if (const std::string* v = request.find(id); v && !field_fault(id, *v)) ka.add(id, *v);
    // The clear text is printable ASCII whatever it quotes from the request.
    std::string text = ct.substr(0, kMaxClearText);
    // The text is cut before characters are replaced, and each replacement keeps its length, so CT
    // never exceeds kMaxClearText. For example "A|B" becomes "A B".
    for (char& c : text)
        if (c == '|' || c < 0x20 || c > 0x7E) c = c == '|' ? ' ' : '?';
    ka.add("CT", text);
    ka.add("DA", date_field(now)).add("TI", time_field(now));
    return ka;
}

KeyHandler::KeyHandler(const Settings& settings, CardDesk& desk, RoomSerials& serials, Clock clock)
    : settings_(settings), desk_(desk), serials_(serials), clock_(std::move(clock)) {}

Record KeyHandler::busy(const Record& request) const {
    // Uses a fresh clock reading, not the plan's, since it answers at the time of the refusal.
    return answer(request, kAnswerBusy, "Encoder busy, try again", clock_());
}

namespace {

// Checks a KR or KM; fills `order` (without serial and reader) when it can
// be carried out, else returns the refusal's clear text.
std::optional<std::string> plan_key(const Record& request, const Settings& settings,
                                    const frontdesk::LocalTime& now, KeyOrder& order) {
    if (request.type == "KR") {
        const std::string kt = request.get("KT");
        // A missing KT reads as empty and is refused as an unknown key type. KM takes no KT.
        if (kt == "O") return "One-shot keys are not supported";
        // Quoted values are cut to a few characters so the refusal stays short.
        if (kt != "N" && kt != "D") return "Unknown key type KT \"" + kt.substr(0, 4) + "\"";
        order.operation = kt == "N" ? "pms-new-key" : "pms-duplicate-key";
    } else {
        order.operation = "pms-room-move";
    }
    const std::string* rn = request.find("RN");
    if (!rn || rn->empty()) return std::string("Request lacks the room number RN");
    const auto place = settings.rooms.find(*rn);
    if (!place) return "Unknown room " + rn->substr(0, 20);
    order.key.area = place->area;
    order.key.floor = place->floor;
    order.key.room = place->room;
    order.room_number = *rn;
    // Empty when the request sent no G#.
    order.reservation = request.get("G#");

    const std::string* gd = request.find("GD");
    if (!gd) return std::string("Request lacks the departure date GD");
    auto to = parse_date(*gd);
    if (!to) return "Bad departure date GD \"" + gd->substr(0, 8) + "\"";
    if (const std::string* dt = request.find("DT")) {
        if (!parse_time(*dt, *to)) return "Bad departure time DT \"" + dt->substr(0, 8) + "\"";
    } else {
        // Without DT, the key ends at the configured checkout time on the GD day.
        to->hour = settings.checkout_hour;
        to->minute = settings.checkout_minute;
    }
    // A departure at or before the current minute is refused, so a key is never written already
    // expired.
    if (*to <= now.minute) return "Departure " + frontdesk::to_form_text(*to) + " has passed";
    order.key.valid_from = now.minute;
    order.key.valid_to = *to;
    order.key.hotel = settings.hotel;
    order.workstation = request.get("WS");
    return std::nullopt;
}

} // namespace

Plan KeyHandler::plan(const Record& request) const {
    // One clock reading serves the key's start and any refusal's DA/TI.
    Plan p{request, clock_(), std::nullopt, nullptr, std::nullopt};
    auto refuse = [&](const std::string& text) {
        p.answer = answer(request, kAnswerUnprocessable, text, p.now);
        return p;
    };
    // Field rules come first, so no unchecked value reaches the lookups or the refusal texts.
    if (auto fault = request_fault(request)) return refuse(*fault);
    if (request.type == "KD") {
        const std::string* rn = request.find("RN");
        if (!rn || rn->empty()) return refuse("Check-out lacks the room number RN");
        // A KD plan has neither answer nor encoder; carry_out() journals the check-out.
        return p;
    }
    if (request.type != "KR" && request.type != "KM" && request.type != "KZ")
        return refuse("Unsupported request " + request.type);
    const std::string* kc = request.find("KC");
    if (!kc) return refuse("Request names no key encoder KC");
    p.encoder = settings_.encoder(*kc);
    if (!p.encoder) return refuse("Unknown key encoder " + kc->substr(0, 16));
    // A KZ needs only the encoder whose card is read.
    if (request.type == "KZ") return p;
    KeyOrder order;
    if (auto refusal = plan_key(request, settings_, p.now, order)) {
        // The encoder is cleared, so the client answers the refusal at once instead of occupying
        // that encoder's worker.
        p.encoder = nullptr;
        return refuse(*refusal);
    }
    order.reader = p.encoder->reader;
    order.card = p.encoder->card;
    p.order = std::move(order);
    return p;
}

Record KeyHandler::carry_out(const Plan& plan, std::int64_t* journal_row) {
    // Zeroed first, so a refused plan or a check-out reports that no card was tried.
    if (journal_row) *journal_row = 0;
    if (plan.answer) return *plan.answer;
    if (plan.request.type == "KD") return checkout(plan);
    if (plan.request.type == "KZ") return read_request(plan, journal_row);
    return key_request(plan, journal_row);
}

void KeyHandler::unanswered(std::int64_t journal_row) {
    try {
        desk_.note_unanswered(journal_row);
    } catch (const std::exception&) {
        // The journal is out of reach; the client's log says the KA was lost.
    }
}

Record KeyHandler::handle(const Record& request) {
    return carry_out(plan(request));
}

Record KeyHandler::checkout(const Plan& plan) {
    const Record& request = plan.request;
    const std::string rn = request.get("RN");
    try {
        // A missing WS or G# is journalled as an empty string.
        desk_.note_checkout(rn, request.get("WS"), request.get("G#"));
    } catch (const std::exception&) {
        return answer(request, kAnswerNotDone, "Check-out not journalled", clock_());
    }
    return answer(request, kAnswerOk, "Checked out room " + rn.substr(0, 20), clock_());
}

Record KeyHandler::fail(const Record& request, const CardResult& result) const {
    const frontdesk::LocalTime now = clock_();
    switch (result.outcome) {
    // A busy reader gets BY like a busy encoder, so the PMS may retry.
    case Outcome::busy:
        return busy(request);
    case Outcome::no_card:
        return answer(request, kAnswerNotDone, "No card presented in time", now);
    case Outcome::not_verified:
        return answer(request, kAnswerNotDone, "Key written but not verified", now);
    case Outcome::unreachable:
        return answer(request, kAnswerNotDone, "Encoder not reachable", now);
    case Outcome::bad_key:
        return answer(request, kAnswerNotDone, "No valid key on the card", now);
    case Outcome::ok:
    // failed, and any other outcome not listed above, becomes NG with the card's result code.
    case Outcome::failed:
        break;
    }
    return answer(request, kAnswerNotDone,
                  "Card operation failed (result " + std::to_string(result.code) + ")", now);
}

Record KeyHandler::key_request(const Plan& plan, std::int64_t* journal_row) {
    const Record& request = plan.request;
    // A copy, because the plan is const and the serial is set here.
    KeyOrder order = *plan.order;
    try {
        // Reading and storing under one lock stops two encoders from giving one door the same new
        // number.
        std::lock_guard lock(serial_mutex_);
        const std::string door = room_key(frontdesk::place_of(order.key));
        const int current = serials_.current(door);
        // For example, with current 7 a new key or room move gets 8 and stores it, and a later
        // duplicate also gets 8. A duplicate for a door still at 0 gets 1 as a new key.
        if (order.operation == "pms-duplicate-key" && current != 0) {
            order.key.card_serial = current;
        } else {
            // A new key supersedes the room's older cards. The number is kept
            // before the card is touched, so a crash never issues it twice.
            order.key.card_serial = next_serial(current);
            serials_.store(door, order.key.card_serial);
        }
    } catch (const std::exception&) {
        return answer(request, kAnswerNotDone, "Room serial numbers unavailable", clock_());
    }
    // Written after the lock is released, so a card wait on one encoder does not hold up serials
    // for the others.
    const CardResult result = desk_.write_key(order);
    // The row is passed on even when the write failed, so the client can mark the journalled
    // attempt unanswered.
    if (journal_row) *journal_row = result.journal_row;
    if (result.outcome != Outcome::ok) return fail(request, result);
    const char* what = order.operation == "pms-new-key"         ? "New key"
                       : order.operation == "pms-duplicate-key" ? "Duplicate key"
                                                                : "Room move: key";
    Record ka =
        answer(request, kAnswerOk,
               std::string(what) + " for room " + order.room_number.substr(0, 16), clock_());
    ka.add("$2", result.uid);
    return ka;
}

Record KeyHandler::read_request(const Plan& plan, std::int64_t* journal_row) {
    const Record& request = plan.request;
    const CardResult result = desk_.read_key(*plan.encoder, request.get("WS"));
    if (journal_row) *journal_row = result.journal_row;
    if (result.outcome != Outcome::ok) return fail(request, result);
    // An ok outcome without a key is still answered NG.
    if (!result.key) return answer(request, kAnswerNotDone, "No valid key on the card", clock_());
    const frontdesk::Key& key = *result.key;
    // A place with no room number in the map is described by area, floor and room.
    const auto rn = settings_.rooms.room_number(frontdesk::place_of(key));
    const std::string where = rn ? "room " + *rn
                                 : "area " + std::to_string(key.area) + " floor " +
                                       std::to_string(key.floor) + " room " +
                                       std::to_string(key.room);
    Record ka =
        answer(request, kAnswerOk,
               "Key for " + where + " until " + frontdesk::to_form_text(key.valid_to), clock_());
    // RN is added only when the request did not send one that was echoed.
    if (rn && !ka.find("RN")) ka.add("RN", *rn);
    // GD and DT give the key's end in the interface's "YYMMDD" and "HH:MM" forms.
    ka.add("GD", date_field({key.valid_to, 0}))
        .add("DT", departure_time(key.valid_to))
        .add("$2", result.uid);
    return ka;
}

} // namespace pmslink
