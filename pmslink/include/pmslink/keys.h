// Carrying out the PMS's key requests: KR (new or duplicate key), KM (room
// move), KZ (read a key) and KD (check-out). Pure logic over two interfaces
// the service provides: the card desk (the reader workers, the verified write
// and the journal) and the store of each door's current card serial number.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pmslink/link.h"
#include "pmslink/record.h"

namespace pmslink {

// A bad rooms file or [pms] setting; the message names the file and line.
struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The hotel's room numbers are the front-desk model's: the PMS's RN is
// looked up in the service's one room map.
using frontdesk::Place;
using frontdesk::RoomMap;

// A key coder of the PMS (its KC) and the reader and card kind behind it.
struct EncoderEntry {
    std::string kc;
    std::string reader;
    frontdesk::Card card = frontdesk::Card::em4150; // a card that holds keys
    std::string where;                              // "FILE:LINE" of the entry, for messages
};

// The [pms] section of keycardd's configuration.
struct Settings {
    std::string host = "127.0.0.1"; // the PMS interface server
    int port = 5010;
    std::string rooms_file; // pms.rooms; empty: the service's room map
    int checkout_hour = 12; // checkout_time, when a request has no DT
    int checkout_minute = 0;
    std::string hotel = "333033"; // the hotel code written into keys
    LinkIdentity identity;
    std::vector<EncoderEntry> encoders;
    RoomMap rooms;

    const EncoderEntry* encoder(const std::string& kc) const;
};

// One key to encode, as the card desk receives it.
struct KeyOrder {
    std::string reader;
    frontdesk::Card card = frontdesk::Card::em4150;
    // The hotel, the place, the card serial (byte 7) and the validity; the
    // other members keep the form's initial values.
    frontdesk::Key key;
    // For the journal:
    std::string operation;   // "pms-new-key", "pms-duplicate-key", "pms-room-move"
    std::string room_number; // the PMS's RN
    std::string reservation; // the PMS's G#, when sent
    std::string workstation; // the PMS's WS
};

// How a card operation ended.
enum class Outcome {
    ok,
    busy,         // the reader is busy past its bound
    no_card,      // no card presented in time
    failed,       // the card operation failed: `code` and `meaning`
    not_verified, // written, but the read-back differs
    unreachable,  // the reader cannot be opened
    bad_key,      // the card holds no valid key (read only)
};

struct CardResult {
    Outcome outcome = Outcome::failed;
    int code = 0;
    std::string meaning;
    std::string uid;                   // the card's UID, hex
    std::optional<frontdesk::Key> key; // read_key: what the card holds
    std::int64_t journal_row = 0;      // the desk's record of the operation; 0: none
};

// What the service offers the PMS link. Calls block until the card
// operation ends (bounded by the service's card wait).
class CardDesk {
  public:
    virtual ~CardDesk() = default;
    // Writes and verifies a key, journalled like POST /v1/keys.
    virtual CardResult write_key(const KeyOrder& order) = 0;
    // Reads the key on the encoder's card.
    virtual CardResult read_key(const EncoderEntry& encoder, const std::string& workstation) = 0;
    // Journals a check-out; no card is touched.
    virtual void note_checkout(const std::string& room_number, const std::string& workstation,
                               const std::string& reservation) = 0;
    // The answer to the operation journalled as `journal_row` (a CardResult's)
    // never reached the PMS: the link dropped first.
    virtual void note_unanswered(std::int64_t journal_row) = 0;
};

// Each door's current card serial number (0: no key issued yet), by the
// place a lock knows it as: room_key() ("1/2/6"), so room numbers written two
// ways ("206", "0206") share one count.
class RoomSerials {
  public:
    virtual ~RoomSerials() = default;
    virtual int current(const std::string& room_key) = 0;
    virtual void store(const std::string& room_key, int serial) = 0;
};

// The key of a place in RoomSerials: "area/floor/room".
std::string room_key(const Place& place);

// In memory, for tests.
class MemoryRoomSerials : public RoomSerials {
  public:
    int current(const std::string& room_key) override;
    void store(const std::string& room_key, int serial) override;

  private:
    std::map<std::string, int> serials_;
};

// The serial number after `serial`: one more, 255 wrapping to 1 (0 is never
// written, so a lock can tell "no key yet").
int next_serial(int serial);

// Largest CT (clear text) of an answer.
inline constexpr std::size_t kMaxClearText = 40;

// Answer status codes (AS).
inline constexpr const char* kAnswerOk = "OK";
inline constexpr const char* kAnswerBusy = "BY";
inline constexpr const char* kAnswerUnprocessable = "UR";
inline constexpr const char* kAnswerNotDone = "NG";

// Why a key request's fields cannot be taken, as a CT ("Field WS is longer
// than 64 characters"), or nullopt when they can: each field at most its
// length (WS 64, G# 32, RN 16, KC 8, GN 64, others 64), printable ASCII
// (GN, a guest's name, may hold other letters too), and no field twice. A
// request that passes always gets a KA that fits in a record.
std::optional<std::string> request_fault(const Record& request);

// The KA answering `request`: echoes KC, WS, G# and RN when sent and within
// the field rules, with the status `as` and the clear text `ct` (cut to
// kMaxClearText), stamped DA/TI.
Record answer(const Record& request, const char* as, const std::string& ct,
              const frontdesk::LocalTime& now);

// A request as planned, before any card or journal is touched.
struct Plan {
    Record request;
    frontdesk::LocalTime now;     // the one reading of the clock the plan was made at
    std::optional<Record> answer; // set: the request is answered with it as it is
    // The encoder whose card the request needs; null for a request that needs
    // no card (a check-out, or one answered at once).
    const EncoderEntry* encoder = nullptr;
    std::optional<KeyOrder> order; // KR and KM: the key (without reader and serial)
};

// Thread-safe: the encoders' workers call carry_out() at the same time.
class KeyHandler {
  public:
    KeyHandler(const Settings& settings, CardDesk& desk, RoomSerials& serials, Clock clock);

    // Reads the clock once and decides what a request comes to, touching no
    // card and writing nothing: the answer when it cannot be carried out
    // (a field against request_fault's rules, unknown encoder or room, a
    // missing or bad field, a refused key type),
    // else the encoder it needs (none for KD) and, for KR and KM, the key.
    Plan plan(const Record& request) const;

    // Carries out a plan without an answer (a check-out is journalled, a key
    // written or read) and returns its KA; the plan's answer when it has one.
    // `journal_row`, when given, receives the desk's row of the card
    // operation (0 when no card was tried).
    Record carry_out(const Plan& plan, std::int64_t* journal_row = nullptr);

    // Tells the desk that the KA of the card operation `journal_row` could
    // not be sent. Never throws.
    void unanswered(std::int64_t journal_row);

    // plan() then carry_out().
    Record handle(const Record& request);

    // The BY answer for a request whose encoder is busy.
    Record busy(const Record& request) const;

  private:
    Record key_request(const Plan& plan, std::int64_t* journal_row);
    Record read_request(const Plan& plan, std::int64_t* journal_row);
    Record checkout(const Plan& plan);
    Record fail(const Record& request, const CardResult& result) const;

    const Settings& settings_;
    CardDesk& desk_;
    RoomSerials& serials_;
    Clock clock_;
    // Two encoders may issue keys for one room at once: a room's number is
    // read and raised under this lock.
    std::mutex serial_mutex_;
};

} // namespace pmslink
