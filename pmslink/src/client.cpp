/*
 * Runs the PMS link's TCP client. A link thread connects, feeds the bytes it reads through
 * RecordParser and Link, and passes each key request to dispatch(), which either answers it at
 * once or hands its plan to the worker thread of the encoder it names. Workers carry out plans and
 * send their answers through send(), which holds mutex_ and checks the session number, so an
 * answer to a dropped connection never goes out on a newer one. run() reconnects after Backoff
 * delays that shutdown() cuts short, and shutdown() ends the link thread before it tells the
 * workers to quit.
 */
#include "pmslink/client.h"

#include <optional>

#include "pmslink/net.h"

namespace pmslink {

namespace {
// How long one read waits, so a stop is noticed within this time.
constexpr int kPollMs = 200;
// Drops logged per connection before the rest are only counted.
constexpr int kDropsLogged = 10;
} // namespace

// One key coder's worker: one request at a time; a second while one is under
// way is answered BY at once.
struct PmsClient::Worker {
    const EncoderEntry* encoder;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable cv;
    // Set by dispatch() and taken by the worker thread. One slot is enough because dispatch()
    // never fills it while busy is true.
    std::optional<std::pair<Plan, unsigned>> job; // the planned request and its session
    // True from dispatch() until the answer is ready, so any second request for this encoder in
    // that time is answered BY.
    bool busy = false;
    bool quit = false;
};

PmsClient::PmsClient(const Settings& settings, KeyHandler& handler, ClientOptions options)
    : settings_(settings), handler_(handler), options_(std::move(options)) {}

PmsClient::~PmsClient() {
    stop();
}

void PmsClient::log(const std::string& line) const {
    if (options_.log) options_.log(line);
}

void PmsClient::start() {
    // While the link thread is joinable, a second start() does nothing.
    if (thread_.joinable()) return;
    for (const EncoderEntry& e : settings_.encoders) {
        auto w = std::make_unique<Worker>();
        // Points into settings_.encoders. dispatch() finds a worker by comparing this pointer with
        // plan.encoder, so the handler must plan with this same Settings object.
        w->encoder = &e;
        Worker* raw = w.get();
        w->thread = std::thread([this, raw] {
            std::unique_lock lock(raw->mutex);
            for (;;) {
                raw->cv.wait(lock, [raw] { return raw->quit || raw->job.has_value(); });
                if (!raw->job) return; // quit with nothing pending
                // The job is moved out and the lock released before carry_out(), which may wait
                // for a card. busy stays true, so dispatch() can answer BY without blocking the
                // link thread.
                auto [plan, session] = std::move(*raw->job);
                raw->job.reset();
                lock.unlock();
                const Record& request = plan.request;
                Record ka;
                std::int64_t journal_row = 0;
                // Any exception becomes an NG answer, so the worker thread survives and busy is
                // still cleared.
                try {
                    ka = handler_.carry_out(plan, &journal_row);
                } catch (const std::exception& e) {
                    log(std::string("PMS link: ") + request.type + " failed: " + e.what());
                    ka = answer(request, kAnswerNotDone, "Lock system error, see its log",
                                options_.clock());
                }
                log("PMS link: " + request.type + " for encoder " + raw->encoder->kc +
                    " answered " + ka.get("AS") + " (" + ka.get("CT") + ")");
                // Free before the answer goes out: the PMS may send the next
                // request for this encoder the moment it has the answer.
                lock.lock();
                raw->busy = false;
                lock.unlock();
                // journal_row 0 means no card was tried, so there is nothing to note. A row means
                // the card operation is journalled, but the PMS never heard its outcome.
                if (!send(ka, session) && journal_row != 0) {
                    handler_.unanswered(journal_row);
                    log("PMS link: the " + request.type + " for encoder " + raw->encoder->kc +
                        " is journalled as unanswered");
                }
                lock.lock();
                // After a quit the worker ends only with no job pending; otherwise the loop
                // carries out the pending job first.
                if (raw->quit && !raw->job) return;
            }
        });
        workers_.push_back(std::move(w));
    }
    // Started after all workers exist, so dispatch() always finds them.
    thread_ = std::thread([this] { run(); });
}

void PmsClient::shutdown() {
    {
        std::lock_guard lock(mutex_);
        // Set under mutex_ so that sleep_for()'s predicate and the session loop see it.
        stopping_ = true;
    }
    wake_.notify_all();
    // The link thread is joined first, so no new job reaches a worker after it is told to quit.
    // The workers are not joined here, since one may be waiting for a card.
    if (thread_.joinable()) thread_.join();
    for (auto& w : workers_) {
        {
            std::lock_guard lock(w->mutex);
            w->quit = true;
        }
        w->cv.notify_all();
    }
}

void PmsClient::stop() {
    shutdown();
    for (auto& w : workers_)
        if (w->thread.joinable()) w->thread.join();
    // Clearing the list makes a second stop() a no-op; the threads were joined above, so no Worker
    // is destroyed while its thread runs.
    workers_.clear();
}

void PmsClient::sleep_for(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    // Returns early once stopping_ is set; shutdown()'s notify_all wakes it.
    wake_.wait_for(lock, delay, [this] { return stopping_; });
}

bool PmsClient::send(const Record& record, unsigned session) {
    const auto framed = frame(record);
    if (!framed) {
        log("PMS link: cannot frame " + record.type + " record; not sent");
        return false;
    }
    std::lock_guard lock(mutex_);
    // conn_ is null between connections, and session_ has moved on once a newer connection
    // started. In both cases an answer to a request from the old link is dropped.
    if (!conn_ || session != session_) {
        log("PMS link: the link that asked for this " + record.type +
            " has dropped; answer not sent");
        return false;
    }
    // Sent under mutex_, so records from the link thread and the workers never interleave on the
    // socket. A slow send can make other senders wait up to send_timeout_ms.
    if (!conn_->send_all(*framed, options_.send_timeout_ms)) {
        log("PMS link: sending " + record.type + " failed");
        // Closing makes conn.connected() false, and the session loop then ends this connection.
        conn_->close();
        return false;
    }
    return true;
}

void PmsClient::dispatch(const Record& request, unsigned session) {
    Plan plan = handler_.plan(request);
    // No encoder: answers refused in plan() (including a KR or KM refused after its encoder was
    // found) and KD check-outs run here on the link thread.
    if (!plan.encoder) {
        // Answered as planned, or carried out here without a card (KD).
        const Record ka = handler_.carry_out(plan);
        log("PMS link: " + request.type + " answered " + ka.get("AS") + " (" + ka.get("CT") + ")");
        send(ka, session);
        return;
    }
    // If no worker holds plan.encoder, the loop ends and the request gets no answer.
    for (auto& w : workers_) {
        if (w->encoder != plan.encoder) continue;
        {
            std::lock_guard lock(w->mutex);
            if (!w->busy) {
                w->busy = true;
                w->job.emplace(std::move(plan), session);
                w->cv.notify_one();
                return;
            }
        }
        log("PMS link: " + request.type + " for busy encoder " + w->encoder->kc + " answered BY");
        send(handler_.busy(request), session);
        return;
    }
}

bool PmsClient::session(TcpConnection& conn) {
    unsigned id;
    {
        std::lock_guard lock(mutex_);
        conn_ = &conn;
        // A new number per connection lets send() refuse answers to requests from earlier
        // connections.
        id = ++session_;
    }
    // logged_once_ outlives the session, so an unknown type or field is logged once per process.
    Link link(settings_.identity, options_.clock, &logged_once_);
    RecordParser parser;
    bool came_alive = false;
    int drops = 0;
    bool stray_logged = false;
    std::string buffer;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
        }
        buffer.clear();
        const ReadStatus status = conn.read_some(buffer, kPollMs);
        // A timeout only loops back, so a stop is seen within kPollMs.
        if (status == ReadStatus::timeout) continue;
        if (status != ReadStatus::data) {
            log(status == ReadStatus::closed ? "PMS link: the PMS closed the connection"
                                             : "PMS link: connection failed");
            break;
        }
        auto result = parser.feed(buffer);
        for (const auto& drop : result.drops) {
            // Stray bytes are logged once per connection; other drops are logged for the first
            // kDropsLogged and after that skipped.
            if (drop.reason == DropReason::stray) {
                if (stray_logged) continue;
                stray_logged = true;
            } else if (++drops > kDropsLogged) {
                continue;
            }
            log("PMS link: dropped " + std::to_string(drop.bytes) + " bytes (" +
                drop_reason_name(drop.reason) + ")");
        }
        for (const Record& record : result.records) {
            Link::Step step = link.receive(record);
            for (const std::string& line : step.log)
                log(line);
            // The link's own records (LD, LR, LA, answers to keep-alives) go out before any
            // request from the same record is dispatched.
            for (const Record& out : step.send)
                send(out, id);
            alive_ = link.alive();
            // Stays true once the link has been alive, even after it drops, so run() resets the
            // back-off.
            came_alive = came_alive || link.alive();
            for (const Record& request : step.requests)
                dispatch(request, id);
        }
        if (link.state() == Link::State::ended) break;
        if (!conn.connected()) break; // a send failed
    }
    bool stopping;
    {
        std::lock_guard lock(mutex_);
        stopping = stopping_;
    }
    // LE is sent only when stopping with the socket still open. If the PMS sent LE, link.stop()
    // returns no record.
    if (stopping && conn.connected()) {
        for (const Record& le : link.stop())
            send(le, id);
        log("PMS link: link end sent");
    }
    alive_ = false;
    std::lock_guard lock(mutex_);
    // Cleared under mutex_ before run() destroys conn, so a worker's send() never touches a
    // closed-over connection.
    conn_ = nullptr;
    return came_alive;
}

void PmsClient::run() {
    Backoff backoff(options_.first_retry, options_.max_retry);
    std::string last_error;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        std::string error;
        TcpConnection conn = TcpConnection::connect(settings_.host, settings_.port,
                                                    options_.connect_timeout_ms, &error);
        if (conn.connected()) {
            ++connections_;
            // Cleared on connect, so the same failure after a connection is logged again.
            last_error.clear();
            log("PMS link: connected to " + settings_.host + ":" + std::to_string(settings_.port));
            if (session(conn)) backoff.reset();
        } else if (error != last_error) {
            // The same failure again and again is logged once.
            log("PMS link: " + error);
            last_error = error;
        }
        // Also sleeps after a session. With the default back-off, repeated failures wait 1, 2, 4,
        // 8 and 16 s, then 30 s each; after a link that came alive the wait starts again at 1 s.
        sleep_for(backoff.next());
    }
}

} // namespace pmslink
