#include "operations.h"

#include <iostream>

#include "frontdesk.h"
#include "journal.h"

namespace keycardd {

namespace {

// Checks what can be checked before queueing: the reader and its card kind.
// Returns the worker, or fills `status` and `message`.
ReaderWorker* worker_for(WorkerPool& workers, const std::string& reader, frontdesk::Card card,
                         OpStatus& status, std::string& message) {
    ReaderWorker* worker = workers.find(reader);
    if (worker == nullptr) {
        status = OpStatus::unknown_reader;
        message = "there is no reader named \"" + reader + "\"";
        return nullptr;
    }
    const bool contact = worker->config().kind == frontdesk::ReaderKind::contact;
    if (contact == frontdesk::is_rf_card(card)) {
        status = OpStatus::wrong_reader;
        message = std::string("reader ") + reader + " is " +
                  (contact ? "the contact reader" : "an RF reader") + " and takes no " +
                  frontdesk::card_name(card) + " card";
        return nullptr;
    }
    return worker;
}

// The 24 bytes a write of `key` puts on the card, checksum included, as the
// pending row keeps them: after a crash they say what may be on the card.
std::string record_to_write(const frontdesk::Key& key) {
    const frontdesk::Record plain = frontdesk::to_record(key);
    const frontdesk::Record bytes = frontdesk::sealed(plain).value_or(plain);
    return frontdesk::to_hex(bytes.data(), bytes.size());
}

void log_journal_fault(const std::exception& e) {
    std::cerr << "keycardd: " << e.what() << "\n";
}

// What a card result means to the front ends.
OpStatus op_status(const frontdesk::Result& r) {
    switch (r.outcome) {
    case frontdesk::Outcome::ok:
        return OpStatus::ok;
    case frontdesk::Outcome::no_card:
        return OpStatus::no_card;
    case frontdesk::Outcome::cancelled:
        return OpStatus::stopping;
    case frontdesk::Outcome::not_verified:
        return OpStatus::not_verified;
    case frontdesk::Outcome::bad_input:
        return OpStatus::wrong_reader;
    case frontdesk::Outcome::unreachable:
        return OpStatus::unreachable;
    case frontdesk::Outcome::bad_checksum:
        return OpStatus::bad_checksum;
    case frontdesk::Outcome::failed:
        break;
    }
    return OpStatus::card_failed;
}

std::string failure_message(OpStatus status, const std::string& reader, const frontdesk::Result& r,
                            std::chrono::milliseconds wait, bool cancelled) {
    const std::string code = "result " + std::to_string(r.code) + ": " + r.meaning;
    switch (status) {
    case OpStatus::no_card:
        return "no card was presented on reader " + reader + " within " +
               std::to_string(wait.count()) + " ms";
    case OpStatus::stopping:
        if (cancelled)
            return "the wait for a card on reader " + reader +
                   " was cancelled; the card was not touched";
        return "the service is stopping; the card was not touched";
    case OpStatus::not_verified:
        return "the key was written but not verified (" + code + ")";
    case OpStatus::unreachable:
        return "reader " + reader + " does not answer (" + code + ")";
    case OpStatus::bad_checksum:
        return "the key record's checksum is wrong (result " + std::to_string(r.code) +
               "): the card holds no valid key";
    default:
        return "the card operation failed (" + code + ")";
    }
}

// The row's closing columns for an operation that ended before the card
// answered.
JournalFinish failure_row(int result, std::string meaning) {
    return {.result = result,
            .meaning = std::move(meaning),
            .card_uid = {},
            .verified = std::nullopt,
            .room = std::nullopt,
            .valid_from = {},
            .valid_to = {},
            .record = {},
            .room_number = {}};
}

template <class Outcome> void refused(Outcome& out, OpStatus status, const std::string& message) {
    out.status = status;
    out.message = message;
}

// An operation whose caller left before its card was touched.
template <class Outcome> void withdraw(Outcome& out, JournalFinish& finish) {
    const std::string meaning = "withdrawn: the caller left before the card was touched";
    refused(out, OpStatus::withdrawn, "the request was withdrawn; the card was not touched");
    out.result.reset();
    out.meaning = meaning;
    finish = {.result = std::nullopt,
              .meaning = meaning,
              .card_uid = {},
              .verified = std::nullopt,
              .room = std::nullopt,
              .valid_from = {},
              .valid_to = {},
              .record = {},
              .room_number = {},
              .outcome = FinishOutcome::withdrawn};
}

// Runs one card operation on the reader's thread inside a journal row. The
// row is opened first, and no card is touched when it cannot be. `work` does
// the card work, filling the outcome and the row's closing columns; a reader
// that cannot be opened or any other failure still closes the row with what
// is known, never leaving it pending. A full queue or a stopping service
// refuses the job before the card is touched.
template <class Outcome, class Work>
Outcome journalled(Journal& journal, ReaderWorker& worker, const std::string& reader,
                   JournalStart start, std::stop_token caller_gone, Work work) {
    auto task = [&journal, &worker, &reader, start = std::move(start), caller_gone,
                 work = std::move(work)](Station& station) {
        Outcome o;
        try {
            o.journal_id = journal.begin(start);
        } catch (const JournalError& e) {
            log_journal_fault(e);
            refused(o, OpStatus::journal_failed,
                    "the journal cannot be written, so no card is touched");
            return o;
        }
        JournalFinish finish;
        if (caller_gone.stop_requested()) {
            // Gone while the job waited for the reader: nobody would hear
            // of the card, so it is not touched.
            withdraw(o, finish);
            try {
                journal.finish(o.journal_id, finish);
            } catch (const JournalError& e) {
                log_journal_fault(e);
            }
            return o;
        }
        // Gone while the operation waits for a card: the wait ends; an
        // operation that has found its card goes on.
        std::stop_callback leave(caller_gone, [&worker] { worker.cancel_wait(); });
        try {
            work(station, o, finish);
        } catch (const frontdesk::ReaderError& e) {
            worker.set_reachable(false, e.what());
            refused(o, OpStatus::unreachable,
                    "reader " + reader + " cannot be opened: " + e.what());
            o.result = e.code();
            o.meaning = e.what();
            finish = failure_row(e.code(), e.what());
        } catch (const std::exception& e) {
            // Not a card result (out of memory, say).
            refused(o, OpStatus::card_failed, std::string("internal error: ") + e.what());
            finish = failure_row(-1, std::string("internal error: ") + e.what());
        }
        // A wait that ended for a caller gone never reached a card.
        if (caller_gone.stop_requested() && !finish.result) withdraw(o, finish);
        try {
            journal.finish(o.journal_id, finish);
        } catch (const JournalError& e) {
            // The card may be written already; the row stays pending and
            // reads as unknown after a restart.
            log_journal_fault(e);
        }
        return o;
    };
    Outcome out;
    try {
        return worker.call(std::move(task));
    } catch (const ReaderBusy& e) {
        refused(out, OpStatus::busy, e.what());
    } catch (const ServiceStopping&) {
        refused(out, OpStatus::stopping, "the service is stopping; the card was not touched");
    }
    return out;
}

} // namespace

const char* op_status_name(OpStatus status) {
    switch (status) {
    case OpStatus::ok:
        return "ok";
    case OpStatus::card_failed:
        return "card failed";
    case OpStatus::not_verified:
        return "not verified";
    case OpStatus::bad_checksum:
        return "bad checksum";
    case OpStatus::no_card:
        return "no card";
    case OpStatus::busy:
        return "busy";
    case OpStatus::unreachable:
        return "unreachable";
    case OpStatus::stopping:
        return "stopping";
    case OpStatus::journal_failed:
        return "journal failed";
    case OpStatus::unknown_reader:
        return "unknown reader";
    case OpStatus::wrong_reader:
        return "wrong reader";
    case OpStatus::invalid_key:
        return "invalid key";
    case OpStatus::withdrawn:
        return "withdrawn";
    }
    return "?";
}

// The library's code for the journal and the answer. A wait for a card that
// was cancelled never reached the card, so it has none: its 0 is no success.
namespace {
std::optional<int> card_code(const frontdesk::Result& r) {
    if (r.outcome == frontdesk::Outcome::cancelled) return std::nullopt;
    return r.code;
}
} // namespace

CardOperations::CardOperations(WorkerPool& workers, Journal& journal,
                               const frontdesk::RoomMap& rooms, std::chrono::milliseconds card_wait,
                               frontdesk::Clock clock)
    : workers_(workers), journal_(journal), rooms_(rooms), card_wait_(card_wait),
      clock_(std::move(clock)) {}

std::vector<ReaderStatus> CardOperations::readers() const {
    std::vector<ReaderStatus> out;
    for (const ReaderWorker* worker : workers_.all())
        out.push_back(worker->status());
    if (remote_ != nullptr)
        for (auto& s : remote_->readers())
            out.push_back(std::move(s));
    return out;
}

std::optional<bool> CardOperations::cancel_wait(const std::string& reader) {
    // A desk's reader waits for its card at the desk: nothing waits here.
    if (remote_ != nullptr && remote_->has(reader)) return false;
    ReaderWorker* worker = workers_.find(reader);
    if (worker == nullptr) return std::nullopt;
    return worker->cancel_wait();
}

EncodeOutcome CardOperations::encode_key(const EncodeJob& job) {
    if (remote_ != nullptr && remote_->has(job.reader)) {
        // Checked here too, on the site's clock, and named from its room map.
        if (auto fault = frontdesk::validate(job.key, clock_)) {
            EncodeOutcome out;
            refused(out, OpStatus::invalid_key, std::string("key.") + fault->what());
            return out;
        }
        EncodeJob remote = job;
        if (remote.room_number.empty())
            remote.room_number = rooms_.room_number(frontdesk::place_of(job.key)).value_or("");
        return remote_->encode_key(remote);
    }
    EncodeOutcome out;
    ReaderWorker* worker = worker_for(workers_, job.reader, job.card, out.status, out.message);
    if (worker == nullptr) return out;
    if (auto fault = frontdesk::validate(job.key, clock_)) {
        refused(out, OpStatus::invalid_key, std::string("key.") + fault->what());
        return out;
    }
    const auto card_wait = card_wait_;
    JournalStart start{.client = job.client.address,
                       .workstation = job.client.workstation,
                       .reader = job.reader,
                       .operation = job.operation,
                       .card = frontdesk::card_name(job.card),
                       .room = job.key.room,
                       .valid_from = frontdesk::to_iso(job.key.valid_from),
                       .valid_to = frontdesk::to_iso(job.key.valid_to),
                       .record = record_to_write(job.key),
                       .room_number =
                           !job.room_number.empty()
                               ? job.room_number
                               : rooms_.room_number(frontdesk::place_of(job.key)).value_or(""),
                       .reservation = job.reservation,
                       .operator_name = job.client.operator_name,
                       .user = job.client.user};
    auto work = [&job, worker, card_wait](Station& station, EncodeOutcome& o,
                                          JournalFinish& finish) {
        frontdesk::Reader& reader = station.reader();
        frontdesk::WriteOptions options;
        options.verify = job.verify;
        options.wait = station.wait();
        const frontdesk::KeyWrite w = frontdesk::write_key(reader, job.card, job.key, options);
        const bool link_lost = station.check_link(w.result);
        worker->set_reachable(!link_lost, link_lost ? w.result.meaning : "");
        o.status = op_status(w.result);
        o.result = card_code(w.result);
        o.meaning = w.result.meaning;
        o.card_uid = w.card_uid;
        o.verified = w.verified;
        if (w.result.outcome == frontdesk::Outcome::ok ||
            w.result.outcome == frontdesk::Outcome::not_verified)
            o.record = frontdesk::to_hex(w.record.data(), w.record.size());
        if (o.status != OpStatus::ok)
            o.message =
                failure_message(o.status, job.reader, w.result, card_wait, station.cancelled());
        finish = {.result = card_code(w.result),
                  .meaning = w.result.meaning,
                  .card_uid = w.card_uid,
                  .verified = job.verify ? std::optional(w.verified) : std::nullopt,
                  .room = std::nullopt,
                  .valid_from = {},
                  .valid_to = {},
                  .record = o.record,
                  .room_number = {}};
    };
    return journalled<EncodeOutcome>(journal_, *worker, job.reader, std::move(start),
                                     job.caller_gone, std::move(work));
}

ReadOutcome CardOperations::read_key(const ReadJob& job) {
    if (remote_ != nullptr && remote_->has(job.reader)) {
        ReadOutcome out = remote_->read_key(job);
        if (out.key)
            out.room_number = rooms_.room_number(frontdesk::place_of(*out.key)).value_or("");
        return out;
    }
    ReadOutcome out;
    ReaderWorker* worker = worker_for(workers_, job.reader, job.card, out.status, out.message);
    if (worker == nullptr) return out;
    const auto card_wait = card_wait_;
    JournalStart start{.client = job.client.address,
                       .workstation = job.client.workstation,
                       .reader = job.reader,
                       .operation = job.operation,
                       .card = frontdesk::card_name(job.card),
                       .room = std::nullopt,
                       .valid_from = {},
                       .valid_to = {},
                       .record = {},
                       .room_number = {},
                       .reservation = {},
                       .operator_name = job.client.operator_name,
                       .user = job.client.user};
    const frontdesk::RoomMap& rooms = rooms_;
    auto work = [&job, &rooms, worker, card_wait](Station& station, ReadOutcome& o,
                                                  JournalFinish& finish) {
        frontdesk::Reader& reader = station.reader();
        const frontdesk::KeyRead r = frontdesk::read_key(reader, job.card, station.wait());
        const bool link_lost = station.check_link(r.result);
        worker->set_reachable(!link_lost, link_lost ? r.result.meaning : "");
        o.status = op_status(r.result);
        // A record with a wrong checksum was read all the same: its bytes are shown.
        const bool read = r.result.outcome == frontdesk::Outcome::ok ||
                          r.result.outcome == frontdesk::Outcome::bad_checksum;
        o.result = card_code(r.result);
        o.meaning = r.result.meaning;
        o.card_uid = r.card_uid;
        if (read) o.record = frontdesk::to_hex(r.record.data(), r.record.size());
        o.key = r.key;
        if (o.key) o.room_number = rooms.room_number(frontdesk::place_of(*o.key)).value_or("");
        if (o.status != OpStatus::ok)
            o.message =
                failure_message(o.status, job.reader, r.result, card_wait, station.cancelled());
        finish = {.result = card_code(r.result),
                  .meaning = r.result.meaning,
                  .card_uid = r.card_uid,
                  .verified = std::nullopt,
                  .room = o.key ? std::optional(o.key->room) : std::nullopt,
                  .valid_from = o.key ? frontdesk::to_iso(o.key->valid_from) : std::string(),
                  .valid_to = o.key ? frontdesk::to_iso(o.key->valid_to) : std::string(),
                  .record = o.record,
                  .room_number = o.room_number};
    };
    return journalled<ReadOutcome>(journal_, *worker, job.reader, std::move(start), job.caller_gone,
                                   std::move(work));
}

} // namespace keycardd
