// The site's side of its desks: who they are, whether they are heard from,
// and the jobs handed to them. No I/O but the journal; the HTTP routes call
// these from their handler threads.
//
// A job's life: a caller's request queues a ticket for the desk's reader; a
// poll of that desk takes the oldest ticket whose reader has nothing under
// way, writes the journal row (pending) and hands the job out under the
// row's id, to that one poll only. The desk's result completes the row and
// answers the caller. If the desk falls silent past desk_offline_ms after
// taking a job (or sends nothing within card_wait plus desk_offline_ms), the
// caller is answered 503 and the row reads unknown; nothing is handed out
// again. A result that comes later (after the desk reconnects, even after
// a restart of the site) completes the unknown row and says it came late.
//
// Time is read from an injectable clock; waits look at it every
// `check_every`, so a test that moves the clock sees the effect at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "operations.h"
#include "wire.h"

namespace keycardd {
class Journal;
}

namespace keycardd::site {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

/// A desk as the site sees it: offline when not heard from within
/// desk_offline_ms (or never), busy while a job runs or waits on it.
enum class DeskState { offline, idle, busy };

/// "offline", "idle", "busy".
const char* desk_state_name(DeskState state);

/// A desk's reader as the desk reports it when it connects.
struct DeskReader {
    std::string name;
    frontdesk::ReaderKind kind = frontdesk::ReaderKind::rf;
};

/// A desk the site knows: its name, its token (never logged) and the readers
/// its config names (listed as offline until it connects).
struct DeskAccount {
    std::string name;
    std::string token;
    std::vector<std::string> readers;
};

struct HubOptions {
    std::chrono::milliseconds desk_offline{15000}; ///< silent this long: offline
    std::chrono::milliseconds card_wait{15000};    ///< a desk's wait for a card
    std::chrono::milliseconds queue_wait{60000};   ///< a job waits for its desk this long
    std::size_t queue_limit = 64;                  ///< jobs waiting per desk reader
    std::chrono::milliseconds check_every{100};    ///< how often a wait looks at the clock
};

/// One desk reader for /v1/readers.
struct DeskReaderStatus {
    std::string name; ///< "desk-1:rf"
    std::string desk;
    std::string reader;
    std::optional<frontdesk::ReaderKind> kind; ///< unknown until the desk connects
    DeskState state = DeskState::offline;
    /// When the desk was last heard from (wall clock); nothing when never.
    std::optional<std::chrono::system_clock::time_point> last_seen;
    std::size_t queued = 0; ///< jobs waiting, not counting one under way
};

/// How the hub answers a desk.
enum class DeskAnswer {
    ok,
    in_use,     ///< another connection of this desk is live (409)
    no_session, ///< the session is not (or no longer) this desk's live one (409)
    not_yours,  ///< no such job was handed to this desk (404)
    stopping,   ///< the site is stopping (503)
};

struct Connected {
    DeskAnswer answer = DeskAnswer::ok;
    std::string session; ///< sent with every later request of this connection
    std::string message; ///< why not, when not ok
};

struct Polled {
    DeskAnswer answer = DeskAnswer::ok;
    std::optional<DeskJob> job; ///< nothing: the poll's hold ended without a job
    std::string message;
};

struct Reported {
    DeskAnswer answer = DeskAnswer::ok;
    bool late = false; ///< the row had been left unknown; it is complete now
    std::string message;
};

class DeskHub {
  public:
    /// `journal` must outlive the hub. A null clock is steady_clock::now.
    DeskHub(std::vector<DeskAccount> desks, Journal& journal, HubOptions options,
            SteadyClock clock = {});
    /// Stops (as stop()).
    ~DeskHub();
    DeskHub(const DeskHub&) = delete;
    DeskHub& operator=(const DeskHub&) = delete;

    /// The desk whose token `token` is, compared in constant time with every
    /// desk's token; nothing when it is none of them.
    std::optional<std::string> desk_of_token(std::string_view token) const;

    /// True when `name` is a desk reader's ("desk:reader") of a known desk.
    bool is_desk_reader(const std::string& name) const;

    /// A new connection of (authenticated) `desk` with its readers. Refused
    /// (in_use) while an older connection has been heard from within
    /// desk_offline_ms; otherwise the older one ends, and jobs it took and
    /// never answered read unknown.
    Connected connect(const std::string& desk, std::vector<DeskReader> readers);

    /// Ends the live connection `session` of `desk` (a desk stopping): the
    /// desk is offline at once and may connect again at once; jobs it took
    /// and never answered read unknown. no_session when it is not the live one.
    DeskAnswer disconnect(const std::string& desk, const std::string& session);

    /// Holds the desk's poll until a job is handed to it, poll_hold() passes,
    /// `stop` is requested (its caller went away) or the site stops. Counts as
    /// hearing from the desk.
    Polled poll(const std::string& desk, const std::string& session, std::stop_token stop = {});

    /// The desk's result of job `id`: answers its caller and completes its
    /// row, or completes the unknown row of a job whose caller was answered
    /// already (late). A result for a row already complete is ok (a desk may
    /// send it twice). not_yours when the row was not handed to this desk.
    /// Throws JournalError when the journal cannot be written.
    Reported report(const std::string& desk, const std::string& session, std::int64_t id,
                    const DeskResult& result);

    /// Writes a key on a desk's reader (job.reader "desk:reader"), blocking
    /// until the desk answers or the job is lost. An offline desk is answered
    /// at once (unreachable, naming the desk). `caller` withdraws a job not
    /// yet handed out.
    EncodeOutcome encode_key(const EncodeJob& job, std::stop_token caller = {});

    /// Reads a key on a desk's reader, as encode_key does.
    ReadOutcome read_key(const ReadJob& job, std::stop_token caller = {});

    /// Every desk reader: those of connected desks as they reported them,
    /// those of others as the config names them. In the config's desk order.
    std::vector<DeskReaderStatus> readers() const;

    /// The state of desk reader `name`, or nothing when it is not one.
    std::optional<DeskState> reader_state(const std::string& name) const;

    /// How long a poll is held without a job: a quarter of desk_offline_ms,
    /// so a healthy desk is heard from several times within it.
    std::chrono::milliseconds poll_hold() const { return options_.desk_offline / 4; }
    std::chrono::milliseconds desk_offline() const { return options_.desk_offline; }

    /// Ends every held poll and refuses every waiting job (stopping); jobs
    /// under way at a desk are answered 503 and their rows read unknown. Safe
    /// from any thread, more than once.
    void stop();

  private:
    struct Desk;
    struct Ticket;
    using Lock = std::unique_lock<std::mutex>;

    DeskResult run(const std::string& desk_name, DeskJob job, JournalStart start,
                   std::stop_token caller, std::int64_t& row);
    Desk* find(const std::string& name);
    const Desk* find(const std::string& name) const;
    bool online(const Desk& desk) const;
    bool reader_busy(const std::string& desk, const std::string& reader) const;
    std::size_t queued_on(const std::string& desk, const std::string& reader) const;
    void sweep(Lock& lock);
    void lose(Ticket& ticket, const std::string& why);

    Journal& journal_;
    HubOptions options_;
    SteadyClock clock_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<Desk>> desks_;
    std::list<std::shared_ptr<Ticket>> tickets_;
    std::uint64_t next_session_ = 0;
    bool stopping_ = false;
};

} // namespace keycardd::site
