// The lock system's side of the PMS link, as pure logic: start-up, keep-alive
// and end, which records are passed on as requests, and what is ignored. The
// TCP client (client.h) feeds it the records it reads and sends what it
// returns; the clock is injected, so tests replay exchanges exactly.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "frontdesk_model.h"
#include "pmslink/record.h"

namespace pmslink {

// The hotel's local time now: the layer's clock, injected so tests replay
// exchanges at a fixed time.
using Clock = frontdesk::Clock;

// DA and TI values of a time: "YYMMDD" and "HHMMSS".
std::string date_field(const frontdesk::LocalTime& t);
std::string time_field(const frontdesk::LocalTime& t);

// The record types this link sends or receives, and the fields of each that
// it handles (announced in its LR records). Everything else is ignored.
struct RecordLayout {
    const char* type;
    const char* fields; // concatenated two-character IDs
};
// KR, KD, KM, KZ (requests from the PMS) and KA (the answer).
const std::vector<RecordLayout>& key_records();
// True when `type` is one of the request types of key_records().
bool is_key_request(const std::string& type);

// What the link description announces.
struct LinkIdentity {
    std::string version = "1.0"; // V#: this interface's version
    std::string family = "DL";   // IF: the interface family, door locking
};

// One link session, from connect to disconnect. Not thread-safe: one thread
// feeds it.
class Link {
  public:
    enum class State {
        waiting_start, // connected; waiting for the PMS's LS
        waiting_alive, // sent LD, LR and LA; waiting for the PMS's LA
        alive,         // requests are accepted
        ended,         // the PMS sent LE, or stop() was called
    };

    // What handling one incoming record produced.
    struct Step {
        std::vector<Record> send;     // records to send at once, in order
        std::vector<Record> requests; // key requests to carry out
        std::vector<std::string> log; // lines for the log
    };

    // `log_once` is shared across sessions, so an unknown record type or
    // field is logged once per process, not once per reconnect. It may be null.
    Link(LinkIdentity identity, Clock clock, std::set<std::string>* log_once = nullptr);

    State state() const { return state_; }
    bool alive() const { return state_ == State::alive; }

    // Handles one record from the PMS.
    Step receive(const Record& record);

    // Ends the session from our side: the LE to send (none when the session
    // has already ended).
    std::vector<Record> stop();

    // The records answering a link start: LD, one LR per key record, LA.
    std::vector<Record> start_answer() const;

  private:
    void note_once(Step& step, const std::string& key, const std::string& line);
    void check_fields(Step& step, const Record& record);

    LinkIdentity identity_;
    Clock clock_;
    std::set<std::string> own_once_; // used when no shared set was given
    std::set<std::string>* once_;
    State state_ = State::waiting_start;
    bool ignored_before_alive_ = false;
};

// Delays between reconnect attempts: 1 s, doubling up to `max`; reset once a
// link comes alive. Pure: the caller sleeps.
class Backoff {
  public:
    explicit Backoff(std::chrono::milliseconds first = std::chrono::seconds(1),
                     std::chrono::milliseconds max = std::chrono::seconds(30));
    // The delay before the next attempt; doubles the one after it.
    std::chrono::milliseconds next();
    void reset() { current_ = first_; }

  private:
    std::chrono::milliseconds first_, max_, current_;
};

} // namespace pmslink
