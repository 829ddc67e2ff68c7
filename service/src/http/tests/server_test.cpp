// The HTTP server alone, driven over raw sockets on the loopback as a hostile
// or careless client would: stand-in routes only, short deadlines so every
// case ends in about a second.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "router.h"
#include "server.h"

namespace {

using namespace keycardd::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connected loopback socket, closed when it goes.
class Conn {
  public:
    // A failed connect leaves fd_ at -1, which ok() reports; the stop test relies on this.
    explicit Conn(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Conn() { reset(); }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    // vector<Conn> needs a move; the moved-from Conn holds -1 and closes nothing.
    Conn(Conn&& o) noexcept : fd_(std::exchange(o.fd_, -1)), pending_(std::move(o.pending_)) {}

    bool ok() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    /// Sends all of `data`; false when the server closed the connection.
    bool send(std::string_view data) {
        while (!data.empty()) {
            // MSG_NOSIGNAL makes a send on a connection the server closed return an error instead
            // of raising SIGPIPE and ending the test process.
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    /// Reads one response (status line, headers, Content-Length body) within
    /// `limit`; nullopt when the connection closed or the time ran out first.
    std::optional<std::string> response(std::chrono::milliseconds limit = 3000ms) {
        const auto end = Clock::now() + limit;
        for (;;) {
            // The head is searched in lower case. 17 is the length of "\r\ncontent-length:", so
            // stoul reads the number after it, skipping leading spaces; a head without the field
            // counts as having no body.
            if (const auto head_end = pending_.find("\r\n\r\n"); head_end != std::string::npos) {
                std::size_t length = 0;
                const std::string head = lower(pending_.substr(0, head_end));
                if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
                    length = std::stoul(head.substr(at + 17));
                // Only a whole response is taken; bytes past it stay in pending_ for the next
                // call, which is how pipelined answers are read one at a time.
                if (pending_.size() >= head_end + 4 + length) {
                    std::string out = pending_.substr(0, head_end + 4 + length);
                    pending_.erase(0, out.size());
                    return out;
                }
            }
            if (!read_some(end)) return std::nullopt;
        }
    }

    /// True when the server closes the connection within `limit` (unread
    /// bytes are dropped).
    bool closed_within(std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        for (;;) {
            // Data arriving before the close is thrown away. The result is false on a timeout and
            // true only once recv has reported end of stream or an error.
            if (!read_some(end)) return eof_;
            pending_.clear();
        }
    }

  private:
    static std::string lower(std::string s) {
        for (char& c : s)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }

    bool read_some(Clock::time_point end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left <= 0ms) return false;
        pollfd p{fd_, POLLIN, 0};
        // poll waits at most the time left; a timeout or poll error fails the read without setting
        // eof_.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // recv returns 0 on an orderly close or negative on error; both mark eof_, which
        // closed_within reports.
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string pending_;
    bool eof_ = false;
};

int status_of(const std::optional<std::string>& response) {
    // In "HTTP/1.1 200 ...", the code sits at characters 9 to 11. A missing or too short response
    // gives 0, which matches no expected status.
    if (!response || response->size() < 12) return 0;
    return std::stoi(response->substr(9, 3));
}

std::string body_of(const std::string& response) {
    return response.substr(response.find("\r\n\r\n") + 4);
}

// Counts the entries of /proc/self/task, one per thread of this process on Linux, skipping the dot
// entries.
std::size_t thread_count() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// A handler that waits until released, or until its caller has gone.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    int withdrawn = 0; // handlers that found their caller gone
    int worked = 0;    // handlers that did their work
    bool open = false;

    // The stop token is checked twice: once for a request already stopped when its handler starts,
    // and once for a stop that arrives while it waits.
    void serve(const Request& req, Response& res) {
        // Before the lock: a callback made after the request for stop runs at once.
        std::stop_callback wake(req.stop, [this] {
            // Taking the lock before notifying keeps the wake from slipping in between the
            // waiter's predicate check and its sleep.
            std::lock_guard l(mutex);
            changed.notify_all();
        });
        std::unique_lock lock(mutex);
        if (req.stop.stop_requested()) {
            ++withdrawn;
            changed.notify_all();
            return;
        }
        ++entered;
        changed.notify_all();
        // Wakes on release() or on the stop callback. If 5 s pass with neither, it goes on and
        // counts as worked, so a test that never releases still ends.
        changed.wait_for(lock, 5s, [&] { return open || req.stop.stop_requested(); });
        if (req.stop.stop_requested()) {
            ++withdrawn;
        } else {
            ++worked;
            res.set_content("done", "text/plain");
        }
        changed.notify_all();
    }

    template <class Pred> bool wait_until(Pred pred, std::chrono::milliseconds limit = 3s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, pred);
    }

    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

class ServerTest : public testing::Test {
  protected:
    // The echo route answers with the body length and its first 16 bytes, so bodies at the limit
    // can be checked by size. The regex capture comes back in req.matches. serve() runs on its own
    // jthread, so the test thread can act as the client.
    void start(Limits limits = test_limits(), int handler_threads = 4) {
        router_.add("GET", "/ping",
                    [](const Request&, Response& res) { res.set_content("pong", "text/plain"); });
        router_.add("POST", "/echo", [](const Request& req, Response& res) {
            res.set_content(std::to_string(req.body.size()) + ":" + req.body.substr(0, 16),
                            "text/plain");
        });
        router_.add("GET", "/item/([0-9]+)", [](const Request& req, Response& res) {
            res.set_content(req.matches.at(1) + "," + req.get_param_value("q"), "text/plain");
        });
        router_.add("GET", "/gate",
                    [this](const Request& req, Response& res) { gate_.serve(req, res); });
        router_.add("GET", "/throw",
                    [](const Request&, Response&) { throw std::runtime_error("broken"); });
        ServerOptions options;
        options.host = "127.0.0.1";
        options.limits = limits;
        options.handler_threads = handler_threads;
        options.host_names = {"frontdesk.hotel.lan"};
        server_.emplace(options, router_.handler());
        port_ = server_->bind();
        loop_ = std::jthread([this] { server_->serve(); });
    }

    // The order matters. The gate is released first so a parked handler returns; stop() then ends
    // serve(), and the empty jthread assignment joins the loop thread before the Server is
    // destroyed under it.
    void TearDown() override {
        gate_.release();
        if (server_) server_->stop();
        loop_ = {};
        server_.reset();
    }

    // One second for every deadline keeps each slow-peer case short; the connection caps keep
    // their defaults.
    static Limits test_limits() {
        Limits l;
        l.idle = 1000ms;
        l.header = 1000ms;
        l.body = 1000ms;
        l.write = 1000ms;
        l.handshake = 1000ms;
        return l;
    }

    // Each call uses a fresh connection, closed when it returns.
    std::optional<std::string> ask(const std::string& request) {
        Conn c(port_);
        if (!c.send(request)) return std::nullopt;
        return c.response();
    }

    Router router_;
    Gate gate_;
    std::optional<Server> server_;
    std::jthread loop_;
    int port_ = 0;
};

// The smallest accepted request: Host equals the listen address.
const std::string kGet = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// What the parser must refuse, and at once: each answer comes well before
// any deadline (1 s) would end the connection.
struct Refusal {
    const char* name;
    std::string request;
    int status;
};

std::string many_headers(std::size_t count) {
    std::string h;
    for (std::size_t i = 0; i < count; ++i)
        h += "X-H" + std::to_string(i) + ": v\r\n";
    return h;
}

// Each request below must draw its status within 900 ms and then be closed. For example, chunk
// size 10000000 in hex is 268435456, over the 65536 limit before any chunk data arrives. In
// header_block, 2000 short fields add up to 22890 bytes, past header_bytes of 16384.
const Refusal kRefusals[] = {
    {"length_overflows",
     "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: "
     "99999999999999999999\r\n\r\n",
     400},
    {"length_negative", "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: -1\r\n\r\n",
     400},
    {"length_twice_different",
     "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: "
     "1\r\nContent-Length: 2\r\n\r\nab",
     400},
    {"length_over_limit",
     "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: "
     "1000000000\r\n\r\n",
     413},
    {"chunk_negative",
     "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: "
     "chunked\r\n\r\n-5\r\n",
     400},
    {"chunk_not_hex",
     "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: "
     "chunked\r\n\r\nzz\r\n",
     400},
    {"chunk_over_limit",
     "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: "
     "chunked\r\n\r\n10000000\r\n",
     413},
    {"chunks_add_up_over_limit",
     "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" +
         [] {
             std::string body;
             // Five chunks of 0x4000 (16384) bytes: the fourth brings the total to exactly 65536,
             // the limit, and the fifth passes it, so 413 must come without any last chunk.
             for (int i = 0; i < 5; ++i)
                 body += "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
             return body; // 80 KiB and no last chunk
         }(),
     413},
    {"coding_not_chunked",
     "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: "
     "gzip\r\n\r\n",
     501},
    {"length_and_chunked",
     "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: "
     "3\r\nTransfer-Encoding: chunked\r\n\r\n",
     400},
    {"header_block", "GET /ping HTTP/1.1\r\nHost: localhost\r\n" + many_headers(2000) + "\r\n",
     431},
    {"header_line",
     "GET /ping HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n",
     431},
    {"request_line", "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n\r\n", 431},
    {"foreign_host", "GET /ping HTTP/1.1\r\nHost: evil.example:8787\r\n\r\n", 421},
    {"foreign_host_http10", "GET /ping HTTP/1.0\r\nHost: evil.example\r\n\r\n", 421},
    {"no_host", "GET /ping HTTP/1.1\r\n\r\n", 400},
    {"two_hosts", "GET /ping HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n", 400},
    {"expectation", "GET /ping HTTP/1.1\r\nHost: localhost\r\nExpect: magic\r\n\r\n", 417},
    {"version", "GET /ping HTTP/2.0\r\nHost: localhost\r\n\r\n", 400},
    {"garbage", "\x16\x03\x01 hello\r\n\r\n", 400},
    {"bad_target", "GET /a%zz HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
};

TEST_F(ServerTest, RefusesAtOnce) {
    start();
    for (const Refusal& r : kRefusals) {
        const auto began = Clock::now();
        Conn c(port_);
        c.send(r.request);
        // 900 ms is below every one-second deadline, so a timely answer shows the parser refused
        // without waiting for a timeout.
        const auto res = c.response(900ms);
        EXPECT_EQ(status_of(res), r.status) << r.name << ": " << res.value_or("(no answer)");
        EXPECT_LT(Clock::now() - began, 900ms) << r.name;
        // A refusal ends the connection.
        EXPECT_TRUE(c.closed_within(900ms)) << r.name;
    }
    // None of these requests ran the gate's handler.
    EXPECT_EQ(gate_.entered + gate_.worked, 0);
}

TEST_F(ServerTest, AcceptsWhatIsWithinTheLimits) {
    start();
    // chunked_at_limit sends two 0x8000 (32768) chunks, 65536 in all, equal to body_bytes, so the
    // limit is inclusive. "2;ext=1" shows a chunk extension is skipped, and the Host values
    // [::1]:1 and LocalHost:9 show that the port and case do not matter.
    struct Case {
        const char* name;
        std::string request;
        std::string body;
    } cases[] = {
        {"chunked",
         "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n",
         "5:abcde"},
        {"chunked_at_limit",
         "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
         "8000\r\n" +
             std::string(0x8000, 'y') + "\r\n8000\r\n" + std::string(0x8000, 'y') + "\r\n0\r\n\r\n",
         "65536:yyyyyyyyyyyyyyyy"},
        {"length_at_limit",
         "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 65536\r\n\r\n" +
             std::string(65536, 'z'),
         "65536:zzzzzzzzzzzzzzzz"},
        {"expect_continue",
         "POST /echo HTTP/1.1\r\nHost: [::1]:1\r\nContent-Length: 2\r\n"
         "Expect: 100-continue\r\n\r\nok",
         "2:ok"},
        {"captures_and_query", "GET /item/42?q=a%20b HTTP/1.1\r\nHost: LocalHost:9\r\n\r\n",
         "42,a b"},
        {"name_for_tls", "GET /ping HTTP/1.1\r\nHost: frontdesk.hotel.lan\r\n\r\n", "pong"},
        {"http10_without_host", "GET /ping HTTP/1.0\r\n\r\n", "pong"},
    };
    for (const auto& c : cases) {
        Conn conn(port_);
        conn.send(c.request);
        auto res = conn.response();
        // The Expect case first gets a 100 Continue interim answer. It has no Content-Length, so
        // response() returns it alone and the final answer is read next.
        if (res && res->starts_with("HTTP/1.1 100")) res = conn.response();
        ASSERT_EQ(status_of(res), 200) << c.name << ": " << res.value_or("(no answer)");
        EXPECT_EQ(body_of(*res), c.body) << c.name;
    }
}

TEST_F(ServerTest, RouterAndHandlerErrors) {
    start();
    EXPECT_EQ(status_of(ask("GET /nowhere HTTP/1.1\r\nHost: localhost\r\n\r\n")), 404);
    const auto not_allowed =
        ask("POST /ping HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(status_of(not_allowed), 405);
    // A 405 lists the methods the path does allow.
    EXPECT_NE(not_allowed->find("Allow: GET"), std::string::npos);
    EXPECT_EQ(status_of(ask("GET /throw HTTP/1.1\r\nHost: localhost\r\n\r\n")), 500);
    // The connection that saw a 500 serves the next request.
    Conn c(port_);
    // Both requests go in one write, so the 200 shows the connection survived the handler's
    // exception.
    c.send("GET /throw HTTP/1.1\r\nHost: localhost\r\n\r\n" + kGet);
    EXPECT_EQ(status_of(c.response()), 500);
    EXPECT_EQ(status_of(c.response()), 200);
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
    start();
    Conn c(port_);
    // A POST first, then two more in the same write.
    c.send("POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nfirst"
           "GET /item/2 HTTP/1.1\r\nHost: localhost\r\n\r\n"
           "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4\r\n\r\nlast");
    // Answers come back in the order sent; "2," is the capture 2 with an empty q, as the query is
    // missing.
    for (const char* body : {"5:first", "2,", "4:last"}) {
        const auto res = c.response();
        ASSERT_EQ(status_of(res), 200) << body;
        EXPECT_EQ(body_of(*res), body);
    }
}

TEST_F(ServerTest, KeepAliveByVersion) {
    start();
    struct Case {
        const char* name;
        std::string request;
        const char* status_line;
        bool kept;
    } cases[] = {
        {"http10_keep_alive",
         "GET /ping HTTP/1.0\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200",
         true},
        {"http10", "GET /ping HTTP/1.0\r\nHost: localhost\r\n\r\n", "HTTP/1.0 200", false},
        {"http11", kGet, "HTTP/1.1 200", true},
        {"http11_close", "GET /ping HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200", false},
    };
    for (const auto& c : cases) {
        Conn conn(port_);
        // Kept connections are used three times to show reuse. A 1.0 request gets a 1.0 status
        // line and stays open only with an explicit keep-alive, while 1.1 closes only on
        // Connection: close.
        for (int round = 0; round < (c.kept ? 3 : 1); ++round) {
            conn.send(c.request);
            const auto res = conn.response();
            ASSERT_TRUE(res) << c.name << " round " << round;
            EXPECT_TRUE(res->starts_with(c.status_line)) << c.name << ": " << *res;
            EXPECT_EQ(body_of(*res), "pong");
        }
        if (!c.kept) {
            // 500 ms is under the 1 s idle deadline, so the close must follow the answer rather
            // than a timeout.
            EXPECT_TRUE(conn.closed_within(500ms)) << c.name;
        }
    }
}

// Deadlines: a peer that trickles, stalls or idles is closed on, and
// costs the others nothing meanwhile.
TEST_F(ServerTest, DeadlinesCloseSlowPeers) {
    start();
    struct Case {
        const char* name;
        std::string sent; // then nothing more
    } cases[] = {
        {"idle", ""},
        {"header_unfinished", "GET /ping HTTP/1.1\r\nHost: localhost\r\n"},
        {"body_unfinished",
         "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\nabc"},
        {"chunks_unfinished", "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: "
                              "chunked\r\n\r\n3\r\nabc\r\n"},
        {"idle_after_answer", kGet},
    };
    for (const auto& c : cases) {
        Conn conn(port_);
        conn.send(c.sent);
        const auto began = Clock::now();
        EXPECT_TRUE(conn.closed_within(3000ms)) << c.name;
        // Each close must come after about the 1 s deadline: not before 700 ms, which shows the
        // server waited, and within 3 s. idle_after_answer gets its answer, which closed_within
        // discards, and is then closed by the idle deadline.
        EXPECT_GT(Clock::now() - began, 700ms) << c.name;
    }
}

TEST_F(ServerTest, TricklingHeadersHoldNoOne) {
    start();
    // 200 connections each sending a header one byte at a time: a deadline
    // for the whole header block ends them, however steady the drip.
    const std::string header =
        "GET /ping HTTP/1.1\r\nHost: localhost\r\nX-Drip: " + std::string(100, 'd') + "\r\n\r\n";
    // 200 connections stay below connections_per_peer (256) and connections (1024), so no cap
    // refuses any of them.
    std::vector<Conn> slow;
    for (int i = 0; i < 200; ++i) {
        slow.emplace_back(port_);
        ASSERT_TRUE(slow.back().ok());
    }
    std::atomic<bool> done{false};
    std::jthread drip([&] {
        for (std::size_t at = 0; at < header.size() && !done; ++at) {
            for (auto& c : slow)
                c.send(header.substr(at, 1));
            // One byte per connection every 50 ms; the header is 149 bytes, so a full drip would
            // take about 7.45 s.
            std::this_thread::sleep_for(50ms);
        }
    });
    // Meanwhile ordinary requests are answered at once.
    for (int i = 0; i < 10; ++i) {
        const auto began = Clock::now();
        EXPECT_EQ(status_of(ask(kGet)), 200);
        // The 200 ms bound shows the trickling connections hold nothing the event loop needs to
        // answer others.
        EXPECT_LT(Clock::now() - began, 200ms);
        std::this_thread::sleep_for(100ms);
    }
    // And the drip is cut off by the header deadline (1 s), far before its
    // last byte (7 s).
    std::this_thread::sleep_for(500ms);
    // At least 1.5 s have passed: ten rounds of 100 ms plus 500 ms. That is past every slow
    // connection's 1 s header deadline, and the ask connections are already closed, so the count
    // must be zero.
    EXPECT_EQ(server_->stats().connections, 0u);
    done = true;
}

TEST_F(ServerTest, IdleConnectionsAddNoThread) {
    Limits limits = test_limits();
    // A 10 s idle deadline keeps the 200 idle connections open for the whole test.
    limits.idle = 10s;
    start(limits);
    EXPECT_EQ(status_of(ask(kGet)), 200);
    // Measured after one request, so the handler thread it started counts already; with
    // handler_linger of 10 s that thread lingers.
    const std::size_t before = thread_count();
    std::vector<Conn> idle;
    for (int i = 0; i < 200; ++i)
        idle.emplace_back(port_);
    // Accepts happen on the event loop, so this waits up to 500 ms for it to see all 200.
    for (int attempt = 0; attempt < 50 && server_->stats().connections < 200; ++attempt)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server_->stats().connections, 200u);
    EXPECT_EQ(thread_count(), before);
    // Served once each and kept open: at most the handler pool (4) more.
    for (std::size_t i = 0; i < 100; ++i) {
        idle[i].send(kGet);
        EXPECT_EQ(status_of(idle[i].response()), 200);
    }
    EXPECT_EQ(server_->stats().connections, 200u);
    // Handler threads never exceed handler_threads, 4 here, however many connections send
    // requests.
    EXPECT_LE(thread_count(), before + 4);
}

TEST_F(ServerTest, CapsPerPeerTurnAwayTheRest) {
    Limits limits = test_limits();
    limits.connections_per_peer = 4;
    start(limits);
    std::vector<Conn> held;
    for (int i = 0; i < 4; ++i) {
        held.emplace_back(port_);
        held.back().send(kGet);
        EXPECT_EQ(status_of(held.back().response()), 200);
    }
    {
        Conn extra(port_);
        // A fifth connection from the same address passes the per-peer cap of 4; it may get a 503
        // or just be closed, and refused counts it either way.
        const auto res = extra.response(1000ms);
        if (res) {
            EXPECT_EQ(status_of(res), 503);
        }
        EXPECT_TRUE(extra.closed_within(1000ms));
    }
    EXPECT_EQ(server_->stats().refused, 1u);
    held.pop_back();
    // The freed place is taken again (once the server has seen the close).
    for (int attempt = 0; attempt < 20 && server_->stats().connections > 3; ++attempt)
        std::this_thread::sleep_for(20ms);
    // This new connection is accepted only because one of the four held ones was closed.
    EXPECT_EQ(status_of(ask(kGet)), 200);
}

// A caller that leaves is noticed: a request still queued for a handler
// starts with its stop token requested; a running one sees it requested.
TEST_F(ServerTest, CallersThatLeaveAreWithdrawn) {
    // With one handler thread, a second gate request must queue behind the first.
    start(test_limits(), 1);
    Conn first(port_);
    first.send("GET /gate HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_TRUE(gate_.wait_until([&] { return gate_.entered == 1; }));
    {
        // Queued behind the first on the one handler thread, then gone.
        Conn second(port_);
        second.send("GET /gate HTTP/1.1\r\nHost: localhost\r\n\r\n");
        // 100 ms lets the server read and queue the request before this Conn closes on leaving the
        // block.
        std::this_thread::sleep_for(100ms);
    }
    // A pipelined request waiting behind the first is not a departure.
    Conn third(port_);
    // The gate request and a ping share one write; the ping waits its turn, yet the connection
    // stays open, so neither request is stopped.
    third.send("GET /gate HTTP/1.1\r\nHost: localhost\r\n\r\n" + kGet);
    std::this_thread::sleep_for(300ms);
    gate_.release();
    const auto res = first.response();
    EXPECT_EQ(status_of(res), 200);
    EXPECT_EQ(body_of(*res), "done");
    // value_or gives body_of a blank head if no answer came, so the check fails on an empty body
    // instead of crashing.
    EXPECT_EQ(body_of(third.response().value_or("\r\n\r\n")), "done");
    EXPECT_EQ(status_of(third.response()), 200);
    // The second request was withdrawn before running, and the gate requests of the first and
    // third connections worked.
    EXPECT_TRUE(gate_.wait_until([&] { return gate_.withdrawn == 1 && gate_.worked == 2; }))
        << gate_.withdrawn << " withdrawn, " << gate_.worked << " worked";

    // A caller leaving while its handler runs.
    {
        std::lock_guard lock(gate_.mutex);
        // The gate is closed again so the next handler parks. entered reaches 3 because the
        // withdrawn request never counted as entered.
        gate_.open = false;
    }
    {
        Conn leaving(port_);
        leaving.send("GET /gate HTTP/1.1\r\nHost: localhost\r\n\r\n");
        // leaving closes at the end of this block while its handler is parked; the stop callback
        // must then wake it within 1 s.
        ASSERT_TRUE(gate_.wait_until([&] { return gate_.entered == 3; }));
    }
    EXPECT_TRUE(gate_.wait_until([&] { return gate_.withdrawn == 2; }, 1000ms));
}

TEST_F(ServerTest, StopEndsServeAndConnections) {
    start();
    Conn idle(port_);
    EXPECT_EQ(status_of(ask(kGet)), 200);
    server_->stop();
    // Assigning an empty jthread joins the loop thread, so this line waits for serve() to return.
    loop_ = {}; // serve() returns
    EXPECT_TRUE(idle.closed_within(1000ms));
    // The listener is closed, so a fresh connect fails and the Conn reports not ok.
    EXPECT_FALSE(Conn(port_).ok());
}

TEST(Server, RefusesAnUnusableCertificate) {
    ServerOptions options;
    options.tls_certificate = "/nonexistent/cert.pem";
    options.tls_key = "/nonexistent/key.pem";
    // The constructor itself throws, before bind() could be called.
    EXPECT_THROW(Server(options, [](const Request&, Response&) {}), std::runtime_error);
}

TEST(Server, NamesAnAddressItCannotTake) {
    ServerOptions options;
    options.host = "192.0.2.1"; // not this machine's
    Server server(options, [](const Request&, Response&) {});
    try {
        // FAIL() runs only if bind() returns; the caught message must name the address that could
        // not be taken.
        server.bind();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("192.0.2.1"), std::string::npos);
    }
}

} // namespace
