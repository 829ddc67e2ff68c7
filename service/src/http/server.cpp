/*
 * Serves HTTP/1.0 and 1.1 over plain TCP or TLS with Asio and Beast. ServerState owns the event
 * loop, the listener, the connection caps and a HandlerPool, and on_accept makes one Session per
 * admitted connection. A Session reads a request on its strand and hands a plain Request to the
 * pool. It watches the peer while the handler runs, then writes the answer posted back before
 * reading the next request. Slots are counted per peer under ServerState's mutex and released
 * once, when the session closes; bind comes before serve, and stop posts shut_down to the loop,
 * which closes the listener and winds up each live session.
 */
#include "server.h"

#include "platform/socket.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace keycardd::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using WorkGuard = net::executor_work_guard<net::io_context::executor_type>;

namespace {

// How often a request in a handler looks again whether its peer has gone,
// once bytes of a next request wait unread on the connection.
constexpr std::chrono::milliseconds kPeerRecheck{100};
// After an error answer: how long and how much of the rest of the request is
// read and dropped, so that closing does not reset the connection before the
// peer has read the answer.
constexpr std::chrono::milliseconds kDrainTime{1000};
// Once more than 262144 bytes have been read and dropped, the connection closes even if the peer
// is still sending.
constexpr std::size_t kDrainBytes = 256 * 1024;

// Folds only A to Z; bytes outside ASCII pass unchanged, so host names compare the same under any
// locale.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The error shape used when the options carry no write_error, and the fallback when a custom
// writer throws.
void plain_error(Response& res, int status, const std::string& sentence) {
    res.status = status;
    res.set_content(sentence + "\n", "text/plain; charset=utf-8");
}

// Runs jobs on threads started as they are needed, at most `max_threads`; a
// thread idle for `linger` ends. Jobs not started when the pool stops are
// dropped; the destructor waits for the jobs under way.
class HandlerPool {
  public:
    // A max_threads of zero or less is raised to one, so queued jobs still get a thread.
    HandlerPool(int max_threads, std::chrono::milliseconds linger)
        : max_(static_cast<std::size_t>(std::max(max_threads, 1))), linger_(linger) {}
    // Marks stopping and takes the queued jobs out under the mutex, wakes idle threads, then waits
    // until every started thread has left run(). The explicit unlock means the dropped jobs,
    // destroyed at scope end, release what they captured without the pool's mutex held.
    ~HandlerPool() {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        auto dropped = std::move(jobs_);
        jobs_.clear();
        ready_.notify_all();
        done_.wait(lock, [this] { return live_ == 0; });
        lock.unlock();
    }
    HandlerPool(const HandlerPool&) = delete;
    HandlerPool& operator=(const HandlerPool&) = delete;

    // A new thread starts only when queued jobs outnumber idle threads and the cap allows;
    // otherwise one idle thread is woken. Example: two idle threads and one queued job wake one
    // thread; no idle thread with 3 of 4 live starts a fourth. The detached thread captures this,
    // kept valid by the destructor's wait for live_ == 0.
    void post(std::function<void()> job) {
        std::lock_guard lock(mutex_);
        // Once the destructor has begun, a posted job is discarded without running.
        if (stopping_) return;
        jobs_.push_back(std::move(job));
        if (jobs_.size() > idle_ && live_ < max_) {
            ++live_;
            std::thread([this] { run(); }).detach();
        } else {
            ready_.notify_one();
        }
    }

  private:
    // Thread body: takes jobs in arrival order and holds the mutex except while a job runs; with
    // the queue empty it waits up to linger_ before ending.
    void run() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (jobs_.empty()) {
                ++idle_;
                const bool woken =
                    ready_.wait_for(lock, linger_, [this] { return stopping_ || !jobs_.empty(); });
                --idle_;
                // wait_for with a predicate returns false only when linger_ passed with no job and
                // no stop, so the thread ends.
                if (!woken) break;
                continue;
            }
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            job = nullptr; // what the job held goes before the lock is taken again
            lock.lock();
        }
        // The last thread to end wakes the destructor, which can resume only once this thread's
        // lock is released on return.
        if (--live_ == 0) done_.notify_all();
    }

    const std::size_t max_;
    const std::chrono::milliseconds linger_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable done_;
    std::deque<std::function<void()>> jobs_;
    std::size_t live_ = 0; // threads started and not ended
    std::size_t idle_ = 0; // of those, waiting for a job
    bool stopping_ = false;
};

// A common base so ServerState can keep TCP and TLS sessions in one list and wind them up alike.
class SessionBase {
  public:
    virtual ~SessionBase() = default;
    // The server is stopping: a connection waiting for its handler's answer
    // sends it and closes; any other closes now.
    virtual void wind_up() = 0;
};

} // namespace

// Shared by the Server and its sessions: options and handler, the accepted host names, the counts
// behind the caps and stats(), the list shut_down walks, and the Asio objects.
struct detail::ServerState {
    ServerOptions options;
    Handler handler;
    // Lower-case Host names accepted by host_is_own, built once by own_host_names.
    std::vector<std::string> own_names;

    mutable std::mutex mutex; // guards the counts and the session list
    // Connections admitted and not yet closed; per_peer counts the same by peer address, with an
    // entry erased when its count reaches zero.
    std::size_t open = 0;
    std::unordered_map<std::string, std::size_t> per_peer;
    // Connections turned away by take_slot, reported by stats().
    std::uint64_t refused = 0;
    // Atomic because sessions change it on their strands without the mutex.
    std::atomic<std::size_t> in_handlers{0};
    // Weak, so the list keeps no session alive; release_slot removes an entry when its session
    // closes.
    std::map<std::uint64_t, std::weak_ptr<SessionBase>> sessions;
    std::uint64_t next_session = 0;
    // Set by stop(); read by on_accept, serve and send without the mutex.
    std::atomic<bool> stopping{false};

    // Engaged when a certificate or key path is configured; then every accepted connection is TLS.
    std::optional<net::ssl::context> tls;
    net::io_context ioc;
    tcp::acceptor acceptor{ioc};
    // Delays the next accept after a failed one.
    net::steady_timer accept_pause{ioc};
    // Declared last: destroyed (and joined) first, while the event loop the
    // handlers post their answers to still exists.
    std::optional<HandlerPool> pool;

    void write_error(Response& res, int status, const std::string& sentence) const {
        if (options.write_error)
            options.write_error(res, status, sentence);
        else
            plain_error(res, status, sentence);
    }

    void log(LogEntry entry) const {
        if (options.log) options.log(entry);
    }

    // Takes a connection slot for `peer`; false when a cap is reached.
    bool take_slot(const std::string& peer) {
        std::lock_guard lock(mutex);
        auto& mine = per_peer[peer];
        // Example: connections 100 and connections_per_peer 4, with a peer already holding 4,
        // refuse that peer though the total is under its cap. The entry operator[] made for a new
        // peer is erased again, so a refused peer leaves no entry.
        if (open >= options.limits.connections || mine >= options.limits.connections_per_peer) {
            if (mine == 0) per_peer.erase(peer);
            ++refused;
            return false;
        }
        ++open;
        ++mine;
        return true;
    }

    // Called once per session from close(): undoes take_slot and drops the session from the list
    // shut_down walks.
    void release_slot(const std::string& peer, std::uint64_t id) {
        std::lock_guard lock(mutex);
        --open;
        if (auto it = per_peer.find(peer); it != per_peer.end() && --it->second == 0)
            per_peer.erase(it);
        sessions.erase(id);
    }

    // Ids grow by one from 1, so erasing a closed session's id does not touch another session's
    // entry.
    std::uint64_t enrol(std::weak_ptr<SessionBase> session) {
        std::lock_guard lock(mutex);
        sessions.emplace(++next_session, std::move(session));
        return next_session;
    }

    void accept();
    void on_accept(beast::error_code ec, tcp::socket socket);
    void shut_down();
};

namespace {

// One connection, over plain TCP (beast::tcp_stream) or TLS
// (beast::ssl_stream<beast::tcp_stream>). Every member is touched on the
// connection's strand only; the handler runs on the pool with a copy of the
// request and posts its answer back.
template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
  public:
    static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

    // flat_buffer's argument is its maximum size: header_bytes plus one 4096-byte read. A larger
    // header block fails with buffer_overflow and is answered 431.
    Session(detail::ServerState& state, Stream stream, std::string peer, int peer_port)
        : state_(state), stream_(std::move(stream)), peer_(std::move(peer)), peer_port_(peer_port),
          buffer_(state.options.limits.header_bytes + 4096), recheck_(stream_.get_executor()) {}

    // Covers a session dropped without close(); close() acts only once, so the slot is released
    // only once.
    ~Session() override { close(); }

    // Needs the session owned by a shared_ptr, since enrol and the callbacks use weak_from_this
    // and shared_from_this. A TLS connection handshakes first under the handshake deadline, and a
    // failed handshake closes.
    void start() {
        id_ = state_.enrol(this->weak_from_this());
        net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
            if constexpr (kTls) {
                self->lowest().expires_after(self->limits().handshake);
                self->stream_.async_handshake(net::ssl::stream_base::server,
                                              [self](beast::error_code ec) {
                                                  if (ec) return self->close();
                                                  self->wait_request();
                                              });
            } else {
                self->wait_request();
            }
        });
    }

    void wind_up() override {
        net::post(stream_.get_executor(), [self = this->shared_from_this()] {
            if (self->in_handler_)
                self->keep_alive_ = false;
            else
                self->close();
        });
    }

  private:
    const Limits& limits() const { return state_.options.limits; }
    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

    // Waits for the first byte of the next request (idle deadline), unless
    // bytes of it are already in the buffer (pipelining).
    void wait_request() {
        if (closed_) return;
        // A connection past its request cap closes instead of reading more.
        if (++served_ > limits().requests_per_connection) return close();
        // A fresh parser per request, since a Beast parser handles one message; its limits are set
        // before any byte is parsed.
        parser_.emplace();
        method_.clear();
        path_.clear();
        parser_->header_limit(static_cast<std::uint32_t>(limits().header_bytes));
        parser_->body_limit(limits().body_bytes);
        // Bytes of a pipelined request already in the buffer skip the idle wait and go straight to
        // header parsing.
        if (buffer_.size() > 0) return read_header();
        // The idle deadline covers only waiting for the first byte; read_header then switches to
        // the header deadline.
        lowest().expires_after(limits().idle);
        stream_.async_read_some(buffer_.prepare(4096), [self = this->shared_from_this()](
                                                           beast::error_code ec, std::size_t n) {
            if (ec) return self->close();
            self->buffer_.commit(n);
            self->read_header();
        });
    }

    void read_header() {
        // Start of the request for the duration written to the log.
        started_ = Clock::now();
        lowest().expires_after(limits().header);
        bhttp::async_read_header(stream_, buffer_, *parser_,
                                 [self = this->shared_from_this()](
                                     beast::error_code ec, std::size_t) { self->on_header(ec); });
    }

    void on_header(beast::error_code ec) {
        if (ec) return on_read_error(ec);
        const auto& req = parser_->get();
        version_ = req.version(); // 10 or 11: the parser refuses others
        method_ = std::string(req.method_string());
        // The raw target up to '?', used in refusals and log lines until dispatch replaces it with
        // the decoded path.
        path_ = std::string(req.target().substr(0, req.target().find('?')));
        // A Transfer-Encoding the parser does not treat as chunked is refused with 501 before any
        // body is read.
        if (req.count(bhttp::field::transfer_encoding) != 0 && !parser_->chunked())
            return refuse(501, "the only transfer coding accepted is chunked");
        if (auto fault = host_fault()) return refuse(fault->first, fault->second);
        const auto expect = req[bhttp::field::expect];
        if (!expect.empty()) {
            if (!beast::iequals(expect, "100-continue"))
                return refuse(417, "the only expectation met is 100-continue");
            // 100 Continue goes only to an HTTP/1.1 peer whose body is still to come; a 1.0 peer,
            // or a body already buffered, goes straight on.
            if (version_ == 11 && !parser_->is_done()) return send_continue();
        }
        // A request with no body, or with its body already buffered, reaches the handler without
        // read_body.
        if (parser_->is_done()) return dispatch();
        read_body();
    }

    // The status and sentence for a request whose Host field is missing,
    // repeated or names a host this server is not; nullopt when it is fine.
    std::optional<std::pair<int, std::string>> host_fault() const {
        const auto& req = parser_->get();
        const auto count = req.count(bhttp::field::host);
        if (count > 1) return std::pair(400, "the request has two Host fields");
        if (count == 0) {
            // HTTP/1.0 does not require Host, so its absence is accepted there.
            if (version_ == 10) return std::nullopt;
            return std::pair(400, "the request has no Host field");
        }
        // Example: Host "LOCALHOST:8080" matches "localhost"; a name missing from own_names gets
        // 421.
        if (host_is_own(req[bhttp::field::host], state_.own_names)) return std::nullopt;
        return std::pair(421, "this service does not answer for the host named in the request");
    }

    void send_continue() {
        // Written raw rather than through Beast; the parser keeps its state, and read_body goes on
        // with the same message.
        static const std::string line = "HTTP/1.1 100 Continue\r\n\r\n";
        lowest().expires_after(limits().write);
        net::async_write(stream_, net::buffer(line),
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec) return self->close();
                             self->read_body();
                         });
    }

    void read_body() {
        // One deadline covers the whole body read.
        lowest().expires_after(limits().body);
        bhttp::async_read(stream_, buffer_, *parser_,
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->on_read_error(ec);
                              self->dispatch();
                          });
    }

    // A read that failed: a peer that left or missed a deadline is closed
    // on; a request the parser refused is answered.
    void on_read_error(beast::error_code ec) {
        // The request line is known once the parser got past it.
        if (!parser_->get().method_string().empty()) {
            const auto target = parser_->get().target();
            method_ = std::string(parser_->get().method_string());
            path_ = std::string(target.substr(0, target.find('?')));
        }
        // Peer departures, deadlines, cancellations and any error outside Beast's HTTP category
        // end the connection with no answer; only parser refusals reach the switch. Example: a
        // read timeout closes, while body_limit is answered 413.
        if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
            ec == net::error::eof || ec == net::error::connection_reset ||
            ec == net::error::operation_aborted || ec == bhttp::error::partial_message ||
            ec.category() != bhttp::make_error_code(bhttp::error::body_limit).category())
            return close();
        // Only HTTP-category codes get past the check above.
        const auto e = static_cast<bhttp::error>(ec.value());
        switch (e) {
        case bhttp::error::header_limit:
        case bhttp::error::buffer_overflow:
            // Limits are shown in whole KiB, rounded down: 8191 bytes reads as 7 KiB.
            return refuse(431, "the request's header block is larger than " +
                                   std::to_string(limits().header_bytes / 1024) + " KiB");
        case bhttp::error::body_limit:
            return refuse(413, "the request body is larger than " +
                                   std::to_string(limits().body_bytes / 1024) + " KiB");
        case bhttp::error::bad_content_length:
            return refuse(400, "the request's Content-Length is not a length");
        case bhttp::error::bad_chunk:
        case bhttp::error::bad_chunk_extension:
            return refuse(400, "the request's chunked body is malformed");
        case bhttp::error::bad_version:
            return refuse(400, "the request is not HTTP/1.0 or HTTP/1.1");
        case bhttp::error::bad_transfer_encoding:
            return refuse(400, "the request's Transfer-Encoding is malformed");
        default:
            return refuse(400, "the request is malformed (" + ec.message() + ")");
        }
    }

    // Builds the plain Request from the parsed message and hands it to the pool; until on_handled,
    // the strand runs only the peer watch for this connection.
    void dispatch() {
        auto message = parser_->release();
        auto target = parse_target(message.target());
        // Targets parse_target rejects (not starting with '/', a bad percent escape, a NUL in the
        // path) get 400 without reaching the handler.
        if (!target) return refuse(400, "the request target is malformed");
        Request req;
        req.method = method_;
        req.target = std::string(message.target());
        req.path = std::move(target->path);
        req.params = std::move(target->params);
        req.version = version_;
        for (const auto& field : message)
            req.headers.add(std::string(field.name_string()), std::string(field.value()));
        req.body = std::move(message.body());
        req.remote_addr = peer_;
        req.remote_port = peer_port_;
        // From here, the log names the decoded path.
        path_ = req.path;
        // The last request allowed on a connection gets Connection: close. Example: with
        // requests_per_connection 3, served_ is 3 on the third request, and 3 < 3 is false.
        keep_alive_ = message.keep_alive() && served_ < limits().requests_per_connection;

        // A fresh stop source per request, so a stop requested for an earlier request does not
        // reach this one's token.
        stop_ = std::stop_source();
        req.stop = stop_.get_token();
        in_handler_ = true;
        // Counted for stats() and undone in on_handled.
        ++state_.in_handlers;
        watch_peer();
        // The event loop runs until the answer is posted back, even when the
        // server is stopping.
        state_.pool->post([self = this->shared_from_this(), req = std::move(req),
                           busy =
                               std::make_shared<WorkGuard>(state_.ioc.get_executor())]() mutable {
            Response res;
            // An exception from the handler discards its partial response and becomes a 500 shaped
            // by write_error; if that writer throws too, the plain form is used.
            try {
                self->state_.handler(req, res);
            } catch (...) {
                res = Response{};
                try {
                    self->state_.write_error(res, 500, "internal error");
                } catch (...) {
                    plain_error(res, 500, "internal error");
                }
            }
            // The answer goes back to the connection's strand; the WorkGuard is destroyed with
            // this job after the post, so the loop can end once nothing else keeps it busy.
            net::post(self->stream_.get_executor(),
                      [self, res = std::move(res)]() mutable { self->on_handled(std::move(res)); });
        });
    }

    // While the handler runs, wait for the socket to become readable: bytes
    // of a next request, or the peer closing. The bytes stay unread.
    void watch_peer() {
        // Waits for readability without reading, so bytes of a next request stay in the socket.
        // on_handled cancels the wait through socket().cancel().
        lowest().socket().async_wait(tcp::socket::wait_read,
                                     [self = this->shared_from_this()](beast::error_code ec) {
                                         if (!ec) self->check_peer();
                                     });
    }

    void check_peer() {
        // A late wait or timer that fires after the answer has arrived, or after close, does
        // nothing.
        if (!in_handler_ || closed_) return;
        // Readable while still connected means bytes of a next request; waiting again would fire
        // at once, so the peer is polled every kPeerRecheck until the handler finishes.
        if (platform::peer_has_gone(lowest().socket().native_handle())) {
            // The handler's token sees the stop, and the answer it posts later finds gone_ and is
            // dropped.
            stop_.request_stop();
            gone_ = true;
            return close();
        }
        recheck_.expires_after(kPeerRecheck);
        recheck_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            if (!ec) self->check_peer();
        });
    }

    // Runs on the strand when the pool posts the answer back.
    void on_handled(Response res) {
        in_handler_ = false;
        --state_.in_handlers;
        recheck_.cancel();
        // No one to answer: the request is logged with status 0 and the connection closed.
        if (closed_ || gone_) {
            log(0);
            return close();
        }
        beast::error_code ignored;
        // Cancels the pending readability wait so it does not fire during the write.
        lowest().socket().cancel(ignored);
        send(std::move(res));
    }

    // Each refusal ends the connection after its answer.
    void refuse(int status, const std::string& sentence) {
        keep_alive_ = false;
        Response res;
        state_.write_error(res, status, sentence);
        send(std::move(res));
    }

    // Logged before the write, so the logged duration does not include writing.
    void send(Response res) {
        log(res.status);
        auto message = std::make_shared<bhttp::response<bhttp::string_body>>();
        message->version(version_);
        message->result(static_cast<unsigned>(res.status));
        for (const auto& [name, value] : res.headers.all()) {
            // A field a handler built from unchecked text must not split the answer.
            if ((name + value).find_first_of("\r\n") != std::string::npos) continue;
            message->insert(name, value);
        }
        message->body() = std::move(res.body);
        // A stopping server closes each connection after the answer in flight.
        message->keep_alive(keep_alive_ && !state_.stopping);
        // prepare_payload sets Content-Length from the full body before a HEAD answer's body is
        // emptied, so HEAD reports the length a GET would get.
        message->prepare_payload();
        if (method_ == "HEAD") message->body().clear(); // Content-Length stays
        lowest().expires_after(limits().write);
        // The message is shared into the callback so it outlives the asynchronous write.
        bhttp::async_write(
            stream_, *message,
            [self = this->shared_from_this(), message](beast::error_code ec, std::size_t) {
                if (ec) return self->close();
                // keep_alive() reads back what was set above: false after a refusal, at the
                // request cap, when the peer asked to close, or when stopping.
                if (!message->keep_alive()) return self->finish();
                self->wait_request();
            });
    }

    void log(int status) {
        state_.log(
            {peer_, method_, path_, status,
             std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_)});
    }

    // Ends a connection after its last answer: TLS says goodbye; plain TCP
    // stops sending and reads what the peer still sends for a moment, so the
    // answer is not lost to a reset.
    void finish() {
        // One deadline for TLS close_notify or for the whole drain; reaching it closes.
        lowest().expires_after(kDrainTime);
        if constexpr (kTls) {
            stream_.async_shutdown(
                [self = this->shared_from_this()](beast::error_code) { self->close(); });
        } else {
            beast::error_code ignored;
            lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
            drain();
        }
    }

    // Reads into a scratch array and drops the bytes until the peer closes, an error or timeout
    // occurs, or more than kDrainBytes have been read.
    void drain() {
        lowest().async_read_some(net::buffer(discard_), [self = this->shared_from_this()](
                                                            beast::error_code ec, std::size_t n) {
            self->drained_ += n;
            if (ec || self->drained_ > kDrainBytes) return self->close();
            self->drain();
        });
    }

    // Only the first call cancels the timer, closes the socket and releases the slot; later calls
    // from callbacks, wind_up or the destructor return at once.
    void close() {
        if (closed_) return;
        closed_ = true;
        beast::error_code ignored;
        recheck_.cancel();
        lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().close();
        state_.release_slot(peer_, id_);
    }

    detail::ServerState& state_;
    Stream stream_;
    std::string peer_;
    int peer_port_;
    // Set by enrol in start(); 0 until then.
    std::uint64_t id_ = 0;
    beast::flat_buffer buffer_;
    // Replaced per request in wait_request; dispatch releases its message.
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    // Re-checks the peer while a handler runs and bytes wait unread.
    net::steady_timer recheck_;
    std::stop_source stop_;
    Clock::time_point started_ = Clock::now();
    std::string method_;
    std::string path_;
    unsigned version_ = 11;
    // Requests begun on this connection, compared with requests_per_connection.
    std::size_t served_ = 0;
    std::size_t drained_ = 0;
    std::array<char, 4096> discard_{};
    // Whether the answer being sent leaves the connection open.
    bool keep_alive_ = false;
    // True from dispatch until the answer returns; wind_up then only clears keep_alive_.
    bool in_handler_ = false;
    // The peer left while the handler ran; its answer is dropped.
    bool gone_ = false;
    bool closed_ = false;
};

// The answer to a connection over the caps, written without waiting (the
// socket's send buffer is empty); the connection is then closed.
void turn_away(tcp::socket& socket, bool tls) {
    static const std::string answer =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: "
        "37\r\nConnection: close\r\n\r\ntoo many connections; try again later\n";
    beast::error_code ignored;
    // Over TLS no bytes are written, since no handshake has taken place; the connection is just
    // closed.
    if (!tls) platform::send_now(socket.native_handle(), answer);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

} // namespace

void detail::ServerState::accept() {
    // Each accepted socket gets its own strand, which its Session's callbacks run on. on_accept
    // re-arms this after every outcome except a stop or an aborted accept.
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
        on_accept(ec, std::move(socket));
    });
}

void detail::ServerState::on_accept(beast::error_code ec, tcp::socket socket) {
    // operation_aborted comes from shut_down closing the acceptor; no further accept is armed, so
    // the loop can run out of work.
    if (stopping || ec == net::error::operation_aborted) return;
    if (ec) {
        // Out of descriptors, say: wait a moment instead of spinning.
        accept_pause.expires_after(std::chrono::milliseconds(50));
        accept_pause.async_wait([this](beast::error_code e) {
            if (!e) accept();
        });
        return;
    }
    beast::error_code endpoint_error;
    // A socket whose peer has already left has no remote endpoint; it is dropped, closed as it
    // goes out of scope, and accepting goes on.
    const auto remote = socket.remote_endpoint(endpoint_error);
    if (endpoint_error) {
        accept();
        return;
    }
    const std::string peer = remote.address().to_string();
    // Over a cap: a 503 is sent and the socket closed without a Session.
    if (!take_slot(peer)) {
        turn_away(socket, tls.has_value());
        accept();
        return;
    }
    // Turns off Nagle's delay so small answers are not held back; a failure here is not checked.
    socket.set_option(tcp::no_delay(true), endpoint_error);
    if (tls) {
        using TlsStream = beast::ssl_stream<beast::tcp_stream>;
        std::make_shared<Session<TlsStream>>(*this, TlsStream(std::move(socket), *tls), peer,
                                             remote.port())
            ->start();
    } else {
        std::make_shared<Session<beast::tcp_stream>>(*this, beast::tcp_stream(std::move(socket)),
                                                     peer, remote.port())
            ->start();
    }
    accept();
}

void detail::ServerState::shut_down() {
    beast::error_code ignored;
    acceptor.close(ignored);
    accept_pause.cancel();
    // Strong references are taken under the mutex and wind_up is called after it is released;
    // sessions already destroyed are skipped.
    std::vector<std::shared_ptr<SessionBase>> open_sessions;
    {
        std::lock_guard lock(mutex);
        for (auto& [id, weak] : sessions)
            if (auto s = weak.lock()) open_sessions.push_back(std::move(s));
    }
    for (auto& s : open_sessions)
        s->wind_up();
}

// Example: listen host "::1" becomes "[::1]", already present, so nothing is added; "Desk.Local"
// is added as "desk.local". Wildcard listen addresses add nothing, leaving the loopback names and
// the extra names.
std::vector<std::string> own_host_names(const std::string& listen_host,
                                        const std::vector<std::string>& extra) {
    std::vector<std::string> names{"localhost", "127.0.0.1", "[::1]"};
    auto add = [&names](std::string name) {
        name = lower_ascii(name);
        if (name.empty() || name == "0.0.0.0" || name == "::" || name == "[::]") return;
        // Bare IPv6 literals are bracketed, the form they take in a Host field.
        if (name.find(':') != std::string::npos && name.front() != '[') name = "[" + name + "]";
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(std::move(name));
    };
    add(listen_host);
    for (const auto& name : extra)
        add(name);
    return names;
}

// Splits an optional port off the Host value and compares the lower-cased name with names; the
// port's value is not compared. Examples: "[::1]:8443" matches, while "[::1", "[::1]x",
// "localhost:" and "localhost:123456" are refused.
bool host_is_own(std::string_view host, const std::vector<std::string>& names) {
    std::string_view name = host;
    std::string_view port;
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        name = host.substr(0, close + 1);
        port = host.substr(close + 1);
        if (!port.empty() && port.front() != ':') return false;
    } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon);
    }
    if (!port.empty()) {
        port.remove_prefix(1);
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
    }
    const std::string wanted = lower_ascii(name);
    return std::find(names.begin(), names.end(), wanted) != names.end();
}

// TLS is set up when either path is given; both files must then load, and any failure becomes one
// runtime_error naming them. The options allow only TLS 1.2 and later. The pool is made last.
Server::Server(ServerOptions options, Handler handler)
    : state_(std::make_shared<detail::ServerState>()) {
    detail::ServerState& s = *state_;
    s.options = std::move(options);
    s.handler = std::move(handler);
    s.own_names = own_host_names(s.options.host, s.options.host_names);
    if (!s.options.tls_certificate.empty() || !s.options.tls_key.empty()) {
        try {
            auto& tls = s.tls.emplace(net::ssl::context::tls_server);
            tls.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                            net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                            net::ssl::context::no_tlsv1_1 | net::ssl::context::single_dh_use);
            tls.use_certificate_chain_file(s.options.tls_certificate.string());
            tls.use_private_key_file(s.options.tls_key.string(), net::ssl::context::pem);
        } catch (const std::exception&) {
            throw std::runtime_error("cannot use the TLS certificate " +
                                     s.options.tls_certificate.string() + " with the key " +
                                     s.options.tls_key.string());
        }
    }
    s.pool.emplace(s.options.handler_threads, s.options.handler_linger);
}

// stop() comes first, so the listener closes and live sessions wind up as the loop runs.
Server::~Server() {
    stop();
    // The pool first: handlers under way finish while the event loop they
    // post to still exists; then the loop, which ends the sessions it holds.
    state_->pool.reset();
}

// Uses the first resolved endpoint only. With port 0 the system picks one, and the port returned
// is the one actually bound. Any failure, resolving included, becomes one runtime_error.
int Server::bind() {
    detail::ServerState& s = *state_;
    const std::string where = s.options.host + ":" + std::to_string(s.options.port);
    try {
        tcp::resolver resolver(s.ioc);
        const auto found = resolver.resolve(s.options.host, std::to_string(s.options.port),
                                            tcp::resolver::numeric_service);
        const tcp::endpoint endpoint = found.begin()->endpoint();
        s.acceptor.open(endpoint.protocol());
        platform::prepare_listener(s.acceptor);
        s.acceptor.bind(endpoint);
        s.acceptor.listen(s.options.backlog);
        return s.acceptor.local_endpoint().port();
    } catch (const std::exception&) {
        throw std::runtime_error("cannot listen on " + where +
                                 " (in use, or not an address of this machine)");
    }
}

// Call after bind(). Runs the loop on the caller plus io_threads minus 1 jthreads, which join when
// serve returns. It returns once the loop has no work left: listener closed, sessions ended, no
// handler answers pending. A server already stopping returns at once.
void Server::serve() {
    detail::ServerState& s = *state_;
    if (s.stopping) return;
    s.accept();
    std::vector<std::jthread> extra;
    for (int i = 1; i < s.options.io_threads; ++i)
        extra.emplace_back([&s] { s.ioc.run(); });
    s.ioc.run();
}

// Callable from any thread and more than once; only the first call posts shut_down, which touches
// the acceptor and sessions on the loop.
void Server::stop() {
    detail::ServerState& s = *state_;
    if (s.stopping.exchange(true)) return;
    net::post(s.ioc, [&s] { s.shut_down(); });
}

// The three counts are read together under the mutex.
ServerStats Server::stats() const {
    std::lock_guard lock(state_->mutex);
    return {state_->open, state_->in_handlers.load(), state_->refused};
}

} // namespace keycardd::http
