// The card operations of the service, each run on its reader's worker and
// journalled: a pending row before the card is touched, completed after.
// The HTTP routes and the service's other front ends (the PMS link) call
// these, so every key is written, verified and journalled the same way.
// They block until the operation ends; every wait inside is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "key_request.h"
#include "workers.h"

namespace keycardd {

class Journal;

/// How an operation ended, as the front ends tell their clients.
enum class OpStatus {
    ok,             ///< done (a write: written, and verified when asked)
    card_failed,    ///< the card operation failed: result and meaning say how
    not_verified,   ///< the write returned 0 but the read-back differs or failed
    bad_checksum,   ///< a read found a record whose checksum is wrong
    no_card,        ///< no card was presented within card_wait_ms
    busy,           ///< the reader's queue is full, or the request waited past its bound
    unreachable,    ///< the reader cannot be opened or does not answer
    stopping,       ///< the service is stopping; the card was not touched
    journal_failed, ///< the journal cannot be written; the card was not touched
    unknown_reader, ///< no reader of that name is configured
    wrong_reader,   ///< the card kind is not one this reader takes
    invalid_key,    ///< a key field is out of range (message names it); nothing sent
    withdrawn,      ///< the caller left before the card was touched; nothing sent
};

/// Who asked: the peer address, the optional workstation name, and the
/// principal (an operator's name, "service" or "pms").
struct Client {
    std::string address;
    std::string workstation;
    std::string operator_name = {};
    std::string user = {}; ///< the PMS record's user field, when it carries one
};

/// A key to write.
struct EncodeJob {
    std::string reader;
    frontdesk::Card card = frontdesk::Card::em4150;
    frontdesk::Key key;
    bool verify = true;
    Client client;
    std::string operation = "write-key"; ///< the journal's word for it
    /// The hotel's room number for the journal; empty: as the room map gives
    /// it for the key's place.
    std::string room_number;
    std::string reservation; ///< the PMS's reservation number, for its requests
    /// Requested when the caller is gone: a job whose card is not touched yet
    /// is withdrawn (journalled so, no card touched); one that has touched
    /// its card finishes.
    std::stop_token caller_gone;
};

/// What a write came to.
struct EncodeOutcome {
    OpStatus status = OpStatus::ok;
    std::string message;       ///< one clear sentence for a failure; empty on success
    std::optional<int> result; ///< the library's result code, when the card was tried
    std::string meaning;       ///< its meaning
    std::string record;        ///< the 48 hex digits written (with the checksum)
    std::string card_uid;      ///< the card's serial, hex
    bool verified = false;
    std::int64_t journal_id = 0; ///< 0 when no row was written
};

/// A key to read.
struct ReadJob {
    std::string reader;
    frontdesk::Card card = frontdesk::Card::em4150;
    Client client;
    std::string operation = "read-key";
    std::stop_token caller_gone; ///< as EncodeJob::caller_gone
};

/// What a read came to.
struct ReadOutcome {
    OpStatus status = OpStatus::ok;
    std::string message;
    std::optional<int> result;
    std::string meaning;
    std::string record;                ///< the 48 hex digits read (also with a wrong checksum)
    std::optional<frontdesk::Key> key; ///< the key, when the record is valid and decodes
    std::string room_number; ///< the room map's number for the key's place; empty when none
    std::string card_uid;
    std::int64_t journal_id = 0;
};

/// Readers served by other machines (a site's desks), named "desk:reader".
/// They journal their own operations; everything here blocks as the local
/// operations do, and every wait inside is bounded.
class RemoteReaders {
  public:
    virtual ~RemoteReaders() = default;
    /// True when `name` is one of them.
    virtual bool has(const std::string& name) const = 0;
    virtual EncodeOutcome encode_key(const EncodeJob& job) = 0;
    virtual ReadOutcome read_key(const ReadJob& job) = 0;
    /// Their states, in a stable order.
    virtual std::vector<ReaderStatus> readers() const = 0;
};

/// The card operations of every configured reader, journalled. Thread-safe:
/// front ends call it from many threads; each reader's worker runs its own
/// operations one at a time.
class CardOperations {
  public:
    /// `workers`, `journal` and `rooms` (the hotel's room numbers) must outlive
    /// it; `card_wait` is how long an operation waits for a card (for its
    /// messages); `clock` is the local time keys are checked against (empty:
    /// the system's).
    CardOperations(WorkerPool& workers, Journal& journal, const frontdesk::RoomMap& rooms,
                   std::chrono::milliseconds card_wait, frontdesk::Clock clock = {});

    /// Writes a key through the reader's worker: journal row (pending, with
    /// the record about to be written), wait for the card, write, read back
    /// (unless job.verify is false), journal row completed. A caller gone
    /// before the card is touched leaves a withdrawn row. A key the layer
    /// refuses to issue now (a bad field, an end that has passed) is
    /// invalid_key, and no row is written.
    EncodeOutcome encode_key(const EncodeJob& job);

    /// Reads and checks the key on a card through the reader's worker, journalled.
    ReadOutcome read_key(const ReadJob& job);

    /// Every reader's state, in the config's order.
    std::vector<ReaderStatus> readers() const;

    /// Cancels the wait for a card of the operation under way on `reader`:
    /// true when one was cancelled, false when none was waiting, nothing when
    /// there is no reader of that name.
    std::optional<bool> cancel_wait(const std::string& reader);

    /// Sends operations on readers named "desk:reader" to `remote` (which
    /// must outlive this object, or be unset with null before it goes).
    /// Set before requests arrive.
    void set_remote(RemoteReaders* remote) { remote_ = remote; }

  private:
    RemoteReaders* remote_ = nullptr;
    WorkerPool& workers_;
    Journal& journal_;
    const frontdesk::RoomMap& rooms_;
    std::chrono::milliseconds card_wait_;
    frontdesk::Clock clock_;
};

/// The English name of a status ("ok", "card failed", ...).
const char* op_status_name(OpStatus status);

} // namespace keycardd
