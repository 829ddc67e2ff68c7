/*
 * Hands the site's card jobs to desks that poll for them, and returns each desk's result to the
 * caller waiting on it. A caller's run() checks the desk and the reader, queues a Ticket and waits
 * on the condition variable. A desk's poll() takes the oldest queued ticket whose reader is free,
 * begins its journal row and hands the job out, and report() finishes the row and wakes the
 * caller. Everything happens under one mutex. sweep() runs in every wait loop and in connect and
 * disconnect, and ends the tickets of desks that are silent, replaced or slow.
 */
#include "hub.h"

#include <algorithm>
#include <random>

#include "journal.h"
#include "settings.h"
#include "token.h"

namespace keycardd::site {

using namespace std::chrono;

struct DeskHub::Desk {
    DeskAccount account;
    std::string session; ///< the live connection's; empty before the first
    // Set by connect, poll and report, and reset by disconnect. While it is unset the desk is
    // offline.
    std::optional<steady_clock::time_point> last_seen;
    // Wall-clock twin of last_seen, kept for display. Disconnect leaves it in place.
    std::optional<system_clock::time_point> last_seen_wall;
    // Unset until the desk first connects, then replaced at each connect.
    std::optional<std::vector<DeskReader>> readers; ///< as reported at connect
};

// A ticket is queued until a poll takes it, handing while its journal row is begun, and taken once
// the job has left. It ends done (with the desk's result), lost (the job left but the desk can no
// longer answer), or refused (the job never left). Any of these three ends run()'s wait.
struct DeskHub::Ticket {
    enum class State { queued, handing, taken, done, lost, refused };
    std::string desk;
    // Zero until poll() begins the job's journal row.
    DeskJob job; ///< job.id is the journal row, once handed out
    JournalStart start;
    State state = State::queued;
    // sweep() and report() compare it with the desk's live session, so only the connection that
    // took a job may answer it.
    std::string session; ///< the connection that took it
    steady_clock::time_point queued_at;
    steady_clock::time_point taken_at;
    DeskResult result; ///< done: the desk's; lost or refused: the site's
};

namespace {

// Gives a serial, a dash and 16 random hex digits. The serial keeps successive sessions distinct
// even if the random digits repeat.
std::string new_session(std::uint64_t serial) {
    std::random_device random;
    static const char digits[] = "0123456789abcdef";
    std::string s = std::to_string(serial) + "-";
    for (int i = 0; i < 16; ++i)
        s += digits[random() & 15];
    return s;
}

// A result the site makes itself, with only its status and message set.
DeskResult site_failure(OpStatus status, std::string message) {
    DeskResult r;
    r.status = status;
    r.message = std::move(message);
    return r;
}

// For example, 1500 ms gives "1500 ms".
std::string ms(milliseconds d) {
    return std::to_string(d.count()) + " ms";
}

} // namespace

const char* desk_state_name(DeskState state) {
    switch (state) {
    case DeskState::offline:
        return "offline";
    case DeskState::idle:
        return "idle";
    case DeskState::busy:
        return "busy";
    }
    // Reached only for a value outside the enum.
    return "offline";
}

DeskHub::DeskHub(std::vector<DeskAccount> desks, Journal& journal, HubOptions options,
                 SteadyClock clock)
    : journal_(journal), options_(options), clock_(std::move(clock)) {
    // An empty clock stands for the real steady clock.
    if (!clock_) clock_ = [] { return steady_clock::now(); };
    // No method here adds or removes desks after this loop, so pointers returned by find() stay
    // valid.
    for (auto& account : desks) {
        auto desk = std::make_unique<Desk>();
        desk->account = std::move(account);
        desks_.push_back(std::move(desk));
    }
}

DeskHub::~DeskHub() {
    // Only sets the stopping flag and wakes waiters; it does not wait for them to return.
    stop();
}

std::optional<std::string> DeskHub::desk_of_token(std::string_view token) const {
    // Every desk's token is compared, so the time taken names none of them.
    std::optional<std::string> found;
    // An empty token never matches. The comparison still runs first for every desk, so it is not
    // skipped.
    for (const auto& desk : desks_)
        if (constant_time_equal(token, desk->account.token) && !token.empty())
            found = desk->account.name;
    return found;
}

// Checks that the name splits into desk and reader parts and that the desk exists. The reader part
// itself is not checked.
bool DeskHub::is_desk_reader(const std::string& name) const {
    std::string desk, reader;
    return split_desk_reader(name, desk, reader) && find(desk) != nullptr;
}

DeskHub::Desk* DeskHub::find(const std::string& name) {
    for (auto& desk : desks_)
        if (desk->account.name == name) return desk.get();
    return nullptr;
}

const DeskHub::Desk* DeskHub::find(const std::string& name) const {
    for (const auto& desk : desks_)
        if (desk->account.name == name) return desk.get();
    return nullptr;
}

// For example, with desk_offline at 15000 ms, a desk last heard 10 s ago is online; one heard 16 s
// ago, or unset since a disconnect, is offline.
bool DeskHub::online(const Desk& desk) const {
    return desk.last_seen && clock_() - *desk.last_seen <= options_.desk_offline;
}

// Both handing and taken hold the reader, so a reader has at most one job handed out at a time.
bool DeskHub::reader_busy(const std::string& desk, const std::string& reader) const {
    for (const auto& t : tickets_)
        if (t->desk == desk && t->job.reader == reader &&
            (t->state == Ticket::State::handing || t->state == Ticket::State::taken))
            return true;
    return false;
}

std::size_t DeskHub::queued_on(const std::string& desk, const std::string& reader) const {
    std::size_t n = 0;
    for (const auto& t : tickets_)
        if (t->desk == desk && t->job.reader == reader && t->state == Ticket::State::queued) ++n;
    return n;
}

// Called with the hub's lock held. It leaves the ticket lost, with an unreachable result that
// names the journal row.
void DeskHub::lose(Ticket& t, const std::string& why) {
    t.state = Ticket::State::lost;
    // Under the hub's lock, so a late result cannot overtake the marking.
    try {
        journal_.mark_unknown(t.job.id);
    } catch (const JournalError&) {
        // The row stays pending and reads unknown after a restart.
    }
    t.result = site_failure(OpStatus::unreachable,
                            why + "; the card may have been written, and journal row " +
                                std::to_string(t.job.id) + " reads unknown until the desk reports");
}

// Jobs of desks that fell silent, and jobs past their bound, end here.
void DeskHub::sweep(Lock&) {
    // The order of the tests on a taken ticket picks the message: a changed session first, then
    // silence, then the overall bound.
    const auto now = clock_();
    for (auto& t : tickets_) {
        // find() finds the desk here, because run() queues tickets only for desks it found and
        // desks are never removed.
        Desk* desk = find(t->desk);
        // A taken job is bounded by card_wait + desk_offline from taken_at. For example, 20000 +
        // 15000 ms loses a job that is still unanswered 35000 ms after it was taken.
        if (t->state == Ticket::State::taken) {
            if (desk->session != t->session)
                lose(*t, "desk " + t->desk + (desk->session.empty() ? " stopped" : " reconnected") +
                             " without answering job " + std::to_string(t->job.id));
            else if (!online(*desk))
                lose(*t, "desk " + t->desk + " went silent after it took job " +
                             std::to_string(t->job.id));
            else if (now - t->taken_at > options_.card_wait + options_.desk_offline)
                lose(*t, "desk " + t->desk + " sent no result within " +
                             ms(options_.card_wait + options_.desk_offline) + " of taking job " +
                             std::to_string(t->job.id));
        } else if (t->state == Ticket::State::queued) {
            // A queued job never left the site, so it is refused rather than lost, and no journal
            // row exists for it.
            if (!online(*desk)) {
                t->state = Ticket::State::refused;
                t->result = site_failure(OpStatus::unreachable,
                                         "desk " + t->desk +
                                             " went offline before it took the job; the card "
                                             "was not touched");
            } else if (now - t->queued_at > options_.queue_wait) {
                t->state = Ticket::State::refused;
                t->result = site_failure(OpStatus::busy,
                                         "reader " + desk_reader_name(t->desk, t->job.reader) +
                                             " stayed busy past " + ms(options_.queue_wait));
            }
        }
    }
}

Connected DeskHub::connect(const std::string& name, std::vector<DeskReader> readers) {
    Lock lock(mutex_);
    if (stopping_) return {DeskAnswer::stopping, {}, "the site is stopping"};
    Desk* desk = find(name);
    // An unknown name answers no_session. The routes reach this only with a name that
    // desk_of_token returned.
    if (desk == nullptr) return {DeskAnswer::no_session, {}, "no desk is called " + name};
    // A live session that is still heard from keeps the desk. A new connect is taken once the old
    // one has disconnected or has been silent past desk_offline.
    if (!desk->session.empty() && online(*desk)) {
        const auto silent = duration_cast<milliseconds>(clock_() - *desk->last_seen);
        return {DeskAnswer::in_use,
                {},
                "desk " + name + " is connected already (heard from " + ms(silent) +
                    " ago); a second connection is taken only after the first has been silent " +
                    ms(options_.desk_offline)};
    }
    desk->session = new_session(++next_session_);
    desk->last_seen = clock_();
    desk->last_seen_wall = system_clock::now();
    desk->readers = std::move(readers);
    sweep(lock); // jobs the older connection took are lost now
    // Wakes polls of the old session, which then return no_session, and callers whose tickets the
    // sweep has just ended.
    changed_.notify_all();
    return {DeskAnswer::ok, desk->session, {}};
}

DeskAnswer DeskHub::disconnect(const std::string& name, const std::string& session) {
    Lock lock(mutex_);
    Desk* desk = find(name);
    // Only the live session may disconnect, and an empty session never matches.
    if (desk == nullptr || session.empty() || desk->session != session)
        return DeskAnswer::no_session;
    desk->session.clear();
    desk->last_seen.reset(); // offline now; last_seen_wall still says when it was heard from
    // With the desk now offline, the sweep loses its taken jobs (the message says it stopped) and
    // refuses its queued ones.
    sweep(lock);
    changed_.notify_all();
    return DeskAnswer::ok;
}

Polled DeskHub::poll(const std::string& name, const std::string& session, std::stop_token stop) {
    Lock lock(mutex_);
    Desk* desk = find(name);
    // Checked before last_seen is touched, so a stale session does not keep the desk online.
    if (desk == nullptr || session.empty() || desk->session != session)
        return {DeskAnswer::no_session, std::nullopt,
                "this connection of desk " + name + " is not the live one; connect again"};
    // Each poll counts as hearing from the desk, so polling at least once every desk_offline keeps
    // it online.
    desk->last_seen = clock_();
    desk->last_seen_wall = system_clock::now();
    // The hold ends poll_hold() after it began. A stop is noticed at the next wakeup, at most
    // check_every later.
    const auto until = clock_() + poll_hold();
    while (true) {
        // These checks run on every wakeup, so a stop of the site, a newer connection or a stop
        // token ends the hold within one check_every.
        if (stopping_) return {DeskAnswer::stopping, std::nullopt, "the site is stopping"};
        if (desk->session != session)
            return {DeskAnswer::no_session, std::nullopt,
                    "a newer connection of desk " + name + " took over"};
        // A stopped poll returns the same empty answer as a hold that ended.
        if (stop.stop_requested()) return {};
        sweep(lock);
        // tickets_ keeps queue order, so the first match is the oldest queued job for a reader
        // with no job under way.
        for (auto& t : tickets_) {
            if (t->desk != name || t->state != Ticket::State::queued ||
                reader_busy(name, t->job.reader))
                continue;
            // The row is written before the job leaves; no other poll can
            // take it meanwhile (it is no longer queued).
            t->state = Ticket::State::handing;
            try {
                t->job.id = journal_.begin(t->start);
            } catch (const JournalError& e) {
                // A journal failure refuses only this ticket, and the search goes on with the next
                // one.
                t->state = Ticket::State::refused;
                t->result = site_failure(OpStatus::journal_failed,
                                         std::string("the journal cannot be written, so no card "
                                                     "is touched: ") +
                                             e.what());
                changed_.notify_all();
                continue;
            }
            t->state = Ticket::State::taken;
            t->session = session;
            t->taken_at = clock_();
            changed_.notify_all();
            return {DeskAnswer::ok, t->job, {}};
        }
        // Checked after the search, so a job queued at the very end of the hold is still handed
        // out.
        if (clock_() >= until) return {};
        // Woken early by changed_ whenever tickets or sessions change, and otherwise after
        // check_every.
        changed_.wait_for(lock, options_.check_every);
    }
}

Reported DeskHub::report(const std::string& name, const std::string& session, std::int64_t id,
                         const DeskResult& result) {
    Lock lock(mutex_);
    Desk* desk = find(name);
    if (desk == nullptr || session.empty() || desk->session != session)
        return {DeskAnswer::no_session, false,
                "this connection of desk " + name + " is not the live one; connect again"};
    // A report counts as hearing from the desk, whether or not its job is found.
    desk->last_seen = clock_();
    desk->last_seen_wall = system_clock::now();
    for (auto& t : tickets_) {
        if (t->job.id != id || t->state != Ticket::State::taken) continue;
        // A taken job of another desk or connection falls through to the late path, which refuses
        // it while its row is still pending.
        if (t->desk != name || t->session != session) break; // not handed to this connection
        // If finish throws, the ticket stays taken and its caller keeps waiting, so the desk can
        // send the same result again.
        journal_.finish(id, to_journal_finish(result, t->job.write, t->job.verify));
        t->state = Ticket::State::done;
        t->result = result;
        changed_.notify_all();
        return {};
    }
    // Not waited for: a row left unknown by a lost link or a restart of the site.
    const auto row = journal_.entry(id);
    std::string desk_part, reader_part;
    // The late path takes only a row whose reader belongs to this desk and that is no longer
    // pending. A pending row belongs to a job still under way, and a missing row was never handed
    // out.
    if (!row || !split_desk_reader(row->reader, desk_part, reader_part) || desk_part != name ||
        row->outcome == "pending")
        return {DeskAnswer::not_yours, false,
                "job " + std::to_string(id) + " was not handed to desk " + name};
    // A row that is already complete, as when a result is sent twice, is accepted without another
    // write.
    if (row->outcome == "complete") return {};
    // With no ticket left, the row must say what the job did. Every operation but "read-key"
    // wrote, and a recorded verified value means the job verified.
    JournalFinish finish =
        to_journal_finish(result, row->operation != "read-key", row->verified.has_value());
    finish.meaning +=
        (finish.meaning.empty() ? "" : " ") + std::string("(reported late by desk ") + name + ")";
    // When finish_late does not update the row, the report is still accepted but not flagged late.
    if (!journal_.finish_late(id, finish)) return {};
    return {DeskAnswer::ok, true, {}};
}

// The checks run in order, and any failure returns before anything is queued: stopping, a known
// desk, online, a reported reader, a reader kind that fits the card, and room in the queue.
DeskResult DeskHub::run(const std::string& desk_name, DeskJob job, JournalStart start,
                        std::stop_token caller, std::int64_t& row) {
    Lock lock(mutex_);
    if (stopping_)
        return site_failure(OpStatus::stopping,
                            "the service is stopping; the card was not touched");
    Desk* desk = find(desk_name);
    const std::string full = desk_reader_name(desk_name, job.reader);
    if (desk == nullptr)
        return site_failure(OpStatus::unknown_reader, "there is no reader named \"" + full + "\"");
    if (!online(*desk))
        return site_failure(OpStatus::unreachable,
                            "desk " + desk_name +
                                (desk->last_seen ? " is offline (not heard from within " +
                                                       ms(options_.desk_offline) + ")"
                                                 : " has not connected since the site started") +
                                "; reader " + full + " cannot be used");
    // A desk that is online has connected since the site started, so readers is set here.
    const auto& readers = *desk->readers;
    auto r = std::find_if(readers.begin(), readers.end(),
                          [&](const DeskReader& d) { return d.name == job.reader; });
    if (r == readers.end())
        return site_failure(OpStatus::unknown_reader, "there is no reader named \"" + full + "\"");
    // A contact reader takes only cards that are not RF, and an RF reader only RF cards, so equal
    // flags mean a mismatch.
    const bool contact = r->kind == frontdesk::ReaderKind::contact;
    if (contact == frontdesk::is_rf_card(job.card))
        return site_failure(OpStatus::wrong_reader,
                            std::string("reader ") + full + " is " +
                                (contact ? "the contact reader" : "an RF reader") +
                                " and takes no " + frontdesk::card_name(job.card) + " card");
    // Only queued jobs count, not the one under way. For example, with queue_limit 4 and four jobs
    // queued on the reader, a fifth is refused as busy.
    if (queued_on(desk_name, job.reader) >= options_.queue_limit)
        return site_failure(OpStatus::busy, "reader " + full + " has " +
                                                std::to_string(options_.queue_limit) +
                                                " requests waiting");

    // Held by shared_ptr so the ticket outlives its removal from tickets_ below, after which its
    // result is read.
    auto ticket = std::make_shared<Ticket>();
    ticket->desk = desk_name;
    ticket->job = std::move(job);
    ticket->start = std::move(start);
    ticket->queued_at = clock_();
    tickets_.push_back(ticket);
    changed_.notify_all();
    using State = Ticket::State;
    // Each pass sweeps first, so a silent or slow desk ends this caller's wait within one
    // check_every.
    while (true) {
        sweep(lock);
        if (ticket->state == State::done || ticket->state == State::lost ||
            ticket->state == State::refused)
            break;
        // Only a job not yet handed out can be withdrawn, or refused because of stopping. Once
        // taken, a departing caller does not end the wait.
        if (ticket->state == State::queued) {
            if (stopping_) {
                ticket->state = State::refused;
                ticket->result = site_failure(OpStatus::stopping,
                                              "the service is stopping; the card was not touched");
                break;
            }
            if (caller.stop_requested()) {
                ticket->state = State::refused;
                ticket->result = site_failure(OpStatus::withdrawn,
                                              "the caller went away; the card was not touched");
                break;
            }
        } else if (ticket->state == State::taken && stopping_) {
            lose(*ticket, "the site is stopping while desk " + desk_name + " holds job " +
                              std::to_string(ticket->job.id));
            break;
        }
        changed_.wait_for(lock, options_.check_every);
    }
    // A refused job never reached the desk, so the caller gets row 0. A done or lost job gets the
    // row that poll() began.
    row = ticket->state == State::refused ? 0 : ticket->job.id;
    // Removing the ticket and notifying wakes polls and callers whose reader or queue counts just
    // changed.
    tickets_.remove(ticket);
    changed_.notify_all();
    return ticket->result;
}

// Refuses a reader name that does not split, and an invalid key, before any job exists. The reader
// part of the name goes to the desk, and the full name goes to the journal.
EncodeOutcome DeskHub::encode_key(const EncodeJob& in, std::stop_token caller) {
    std::string desk, reader;
    if (!split_desk_reader(in.reader, desk, reader)) {
        EncodeOutcome out;
        out.status = OpStatus::unknown_reader;
        out.message = "there is no reader named \"" + in.reader + "\"";
        return out;
    }
    if (auto fault = frontdesk::validate(in.key)) {
        EncodeOutcome out;
        out.status = OpStatus::invalid_key;
        out.message = std::string("key.") + fault->what();
        return out;
    }
    DeskJob job{.id = 0,
                .reader = reader,
                .write = true,
                .operation = in.operation,
                .card = in.card,
                .key = in.key,
                .verify = in.verify,
                .workstation = in.client.workstation,
                .room_number = in.room_number,
                .reservation = in.reservation};
    JournalStart start{.client = in.client.address,
                       .workstation = in.client.workstation,
                       .reader = in.reader,
                       .operation = in.operation,
                       .card = frontdesk::card_name(in.card),
                       .room = in.key.room,
                       .valid_from = frontdesk::to_iso(in.key.valid_from),
                       .valid_to = frontdesk::to_iso(in.key.valid_to),
                       .record = {},
                       .room_number = in.room_number,
                       .reservation = in.reservation};
    std::int64_t row = 0;
    const DeskResult result = run(desk, std::move(job), std::move(start), caller, row);
    // journal_id is 0 when the card was not touched.
    EncodeOutcome out = to_encode_outcome(result);
    out.journal_id = row;
    return out;
}

// Works as encode_key does, but has no key to check: the job only reads, never verifies, and its
// journal row carries no room or validity.
ReadOutcome DeskHub::read_key(const ReadJob& in, std::stop_token caller) {
    std::string desk, reader;
    if (!split_desk_reader(in.reader, desk, reader)) {
        ReadOutcome out;
        out.status = OpStatus::unknown_reader;
        out.message = "there is no reader named \"" + in.reader + "\"";
        return out;
    }
    DeskJob job{.id = 0,
                .reader = reader,
                .write = false,
                .operation = in.operation,
                .card = in.card,
                .key = {},
                .verify = false,
                .workstation = in.client.workstation,
                .room_number = {},
                .reservation = {}};
    JournalStart start{.client = in.client.address,
                       .workstation = in.client.workstation,
                       .reader = in.reader,
                       .operation = in.operation,
                       .card = frontdesk::card_name(in.card),
                       .room = std::nullopt,
                       .valid_from = {},
                       .valid_to = {},
                       .record = {},
                       .room_number = {},
                       .reservation = {}};
    std::int64_t row = 0;
    const DeskResult result = run(desk, std::move(job), std::move(start), caller, row);
    ReadOutcome out = to_read_outcome(result);
    out.journal_id = row;
    return out;
}

std::vector<DeskReaderStatus> DeskHub::readers() const {
    Lock lock(mutex_);
    std::vector<DeskReaderStatus> out;
    for (const auto& desk : desks_) {
        const std::string& name = desk->account.name;
        std::vector<std::pair<std::string, std::optional<frontdesk::ReaderKind>>> list;
        // Before a desk first connects, its account's configured reader names are listed with no
        // kind.
        if (desk->readers)
            for (const auto& r : *desk->readers)
                list.emplace_back(r.name, r.kind);
        else
            for (const auto& r : desk->account.readers)
                list.emplace_back(r, std::nullopt);
        const bool up = online(*desk);
        for (const auto& [reader, kind] : list) {
            DeskReaderStatus s;
            s.name = desk_reader_name(name, reader);
            s.desk = name;
            s.reader = reader;
            s.kind = kind;
            // Every reader of a silent desk is offline. Otherwise a reader is busy while a job is
            // under way on it or waiting for it, and idle when neither.
            s.state =
                !up ? DeskState::offline
                    : (reader_busy(name, reader) || queued_on(name, reader) > 0 ? DeskState::busy
                                                                                : DeskState::idle);
            // The wall-clock time the desk was last heard from, still shown after a disconnect.
            s.last_seen = desk->last_seen_wall;
            s.queued = queued_on(name, reader);
            out.push_back(std::move(s));
        }
    }
    return out;
}

std::optional<DeskState> DeskHub::reader_state(const std::string& name) const {
    // readers() takes and releases the lock itself, so it is called before this method locks.
    for (const auto& s : readers())
        if (s.name == name) return s.state;
    std::string desk, reader;
    // find() runs without the lock because desks are never added or removed. Only the online test
    // needs the lock.
    if (split_desk_reader(name, desk, reader) && find(desk) != nullptr) {
        // A reader of a known desk that has not reported it: usable only if
        // the desk has it, which the desk's own answer will say.
        Lock lock(mutex_);
        return online(*find(desk)) ? DeskState::idle : DeskState::offline;
    }
    return std::nullopt;
}

// Polls then answer stopping, queued jobs are refused, taken jobs are lost, and connect and run
// refuse new work. Nothing clears the flag.
void DeskHub::stop() {
    Lock lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
}

} // namespace keycardd::site
