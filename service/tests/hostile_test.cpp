// keycardd under hostile and careless clients, on the reader simulators:
// connections that trickle or idle, bodies and headers past their limits,
// ambiguous JSON, a foreign Host, pipelining, and callers that leave. Raw
// sockets on the loopback say exactly what the wire carries; every wait is
// bounded. The service's memory is measured after each case.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <optional>

#include "service_fixture.h"

namespace keycardd_test {
namespace {

using namespace std::chrono_literals;

// A loopback connection to keycardd.
class Conn {
  public:
    explicit Conn(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) reset();
    }
    ~Conn() { reset(); }
    Conn(Conn&& o) noexcept : fd_(std::exchange(o.fd_, -1)), in_(std::move(o.in_)) {}
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    bool ok() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool send(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    /// One response, or nullopt when the connection closed or `limit` passed.
    std::optional<std::string> response(std::chrono::milliseconds limit = 10s) {
        const auto end = Clock::now() + limit;
        for (;;) {
            if (const auto head = in_.find("\r\n\r\n"); head != std::string::npos) {
                std::size_t length = 0;
                std::string lower = in_.substr(0, head);
                for (char& c : lower)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
                    length = std::stoul(lower.substr(at + 17));
                if (in_.size() >= head + 4 + length) {
                    std::string out = in_.substr(0, head + 4 + length);
                    in_.erase(0, out.size());
                    return out;
                }
            }
            if (!read_some(end)) return std::nullopt;
        }
    }
    /// True when keycardd closes the connection within `limit`.
    bool closed_within(std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (read_some(end))
            in_.clear();
        return eof_;
    }

  private:
    bool read_some(Clock::time_point end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[16384];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        in_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    int fd_ = -1;
    std::string in_;
    bool eof_ = false;
};

int status_of(const std::optional<std::string>& res) {
    return res && res->size() > 12 ? std::stoi(res->substr(9, 3)) : 0;
}
json body_of(const std::optional<std::string>& res) {
    if (!res) return json();
    return json::parse(res->substr(res->find("\r\n\r\n") + 4), nullptr, false);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A field of /proc/PID/status in kB ("VmHWM"), or the thread count ("Threads").
long proc_status(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

class HostileTest : public ServiceTest {
  protected:
    void TearDown() override {
        // The peak resident memory of the service through the whole case.
        if (daemon_) {
            const long peak_kb = proc_status(daemon_->pid(), "VmHWM");
            EXPECT_GT(peak_kb, 0);
            // The address sanitizer's shadow memory and quarantine are no
            // measure of the service; its ceiling holds in plain builds.
            if (!kSanitized) {
                EXPECT_LT(peak_kb, 64 * 1024) << "keycardd peaked at " << peak_kb << " kB";
            }
            std::printf("keycardd peak memory: %ld kB\n", peak_kb);
        }
        ServiceTest::TearDown();
    }

    std::string request(const std::string& method, const std::string& path,
                        const std::string& body = {}, const std::string& extra = {}) const {
        std::string r = method + " " + path +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(daemon_->port()) +
                        "\r\nAuthorization: Bearer " + token_ + "\r\n" + extra;
        if (extra.find("Transfer-Encoding") == std::string::npos &&
            (!body.empty() || method == "POST"))
            r +=
                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n";
        return r + "\r\n" + body;
    }

    // The rows of the journal, newest first.
    json journal(int limit = 20) const {
        return get("/v1/journal?limit=" + std::to_string(limit)).second["entries"];
    }
};

// 200 connections trickle a header one byte at a time while keys are
// written: each write takes its usual time, and the deadline for a header
// block (5 s) closes every slow connection.
TEST_F(HostileTest, SlowConnectionsDoNotHoldUpEncodes) {
    start();
    const auto timed_encode = [this](int room) {
        const auto began = Clock::now();
        const auto [status, body] = post_key(key_body("desk-em", "em4150", room));
        EXPECT_EQ(status, 201) << body.dump();
        return Clock::now() - began;
    };
    const auto usual = timed_encode(11);

    const std::string header =
        "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(200, 'p') +
        "\r\n\r\n";
    std::vector<Conn> slow;
    for (int i = 0; i < 200; ++i) {
        slow.emplace_back(daemon_->port());
        ASSERT_TRUE(slow.back().ok()) << i;
    }
    const long threads_idle = proc_status(daemon_->pid(), "Threads");
    std::atomic<bool> done{false};
    std::jthread drip([&] {
        for (std::size_t at = 0; at < header.size() && !done; ++at) {
            for (auto& c : slow)
                c.send(header.substr(at, 1));
            std::this_thread::sleep_for(100ms);
        }
    });
    const auto dripping_since = Clock::now();
    for (int room = 12; room < 15; ++room)
        EXPECT_LT(timed_encode(room), usual + 2s) << "usual " << usual.count() << " ns";
    // Slow connections hold no thread.
    EXPECT_LE(proc_status(daemon_->pid(), "Threads"), threads_idle + 2);

    // Every slow connection is closed by the header deadline, long before
    // its last byte (26 s away).
    for (auto& c : slow)
        EXPECT_TRUE(
            c.closed_within(std::max(100ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                dripping_since + 8s - Clock::now()))));
    done = true;
    EXPECT_EQ(get("/v1/health").first, 200);
}

TEST_F(HostileTest, IdleConnectionsAddNoThread) {
    start();
    ASSERT_EQ(get("/v1/health").first, 200);
    const long before = proc_status(daemon_->pid(), "Threads");
    std::vector<Conn> idle;
    for (int i = 0; i < 200; ++i) {
        idle.emplace_back(daemon_->port());
        ASSERT_TRUE(idle.back().ok());
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(proc_status(daemon_->pid(), "Threads"), before);
    EXPECT_EQ(get("/v1/health").first, 200);
}

// Limits hold before a body is read, token or not: each refusal comes at
// once, far inside the 5 s and 10 s deadlines.
TEST_F(HostileTest, LimitsAnswerAtOnce) {
    start();
    const std::string host = "Host: 127.0.0.1\r\n";
    const std::string chunked = "Transfer-Encoding: chunked\r\n";
    std::string headers;
    for (int i = 0; i < 4000; ++i)
        headers += "X-H" + std::to_string(i) + ": v\r\n";
    struct Case {
        const char* name;
        std::string sent;
        int status;
    } cases[] = {
        {"chunked past the limit", request("POST", "/v1/keys", "", chunked) + "10001\r\n", 413},
        {"chunked past the limit, no token",
         "POST /v1/keys HTTP/1.1\r\n" + host + chunked + "\r\n4000000\r\n" + std::string(4096, 'x'),
         413},
        {"chunks adding up past the limit",
         request("POST", "/v1/keys", "", chunked) + "8000\r\n" + std::string(0x8000, '{') +
             "\r\n8001\r\n",
         413},
        {"header block", "GET /v1/health HTTP/1.1\r\n" + host + headers + "\r\n", 431},
        {"length overflows",
         "POST /v1/keys HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999\r\n\r\n", 400},
        {"length negative", "POST /v1/keys HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n",
         400},
        {"length past the limit",
         "POST /v1/keys HTTP/1.1\r\n" + host + "Content-Length: 1000000000\r\n\r\n", 413},
        {"chunk size negative", request("POST", "/v1/keys", "", chunked) + "-5\r\n", 400},
    };
    for (const auto& c : cases) {
        Conn conn(daemon_->port());
        conn.send(c.sent);
        const auto began = Clock::now();
        const auto res = conn.response(2s);
        EXPECT_EQ(status_of(res), c.status) << c.name << ": " << res.value_or("(none)");
        EXPECT_LT(Clock::now() - began, 1s) << c.name;
        EXPECT_TRUE(body_of(res)["error"].is_string()) << c.name;
    }
    EXPECT_TRUE(em_->requests().empty());
}

// JSON that could mean two things writes no card.
TEST_F(HostileTest, AmbiguousJsonIs400NamingTheMember) {
    start();
    const std::string key = R"("key": {"room": 101, "valid_to": "2026-12-14T12:00"})";
    struct Case {
        const char* name;
        std::string body;
        const char* named;
    } cases[] = {
        {"duplicate member",
         R"({"reader": "nope", "reader": "desk-em", "card": "em4150", )" + key + "}", "\"reader\""},
        {"duplicate nested",
         R"({"reader": "desk-em", "card": "em4150", "key": {"room": 1, "room": 2, "valid_to": "2026-12-14T12:00"}})",
         "\"key.room\""},
        {"NUL and a second value",
         R"({"reader": "desk-em", "card": "em4150", )" + key + "}" + std::string(1, '\0') +
             R"({"reader": "desk-t5"})",
         "NUL"},
        {"trailing value",
         R"({"reader": "desk-em", "card": "em4150", )" + key + R"(} {"reader": "desk-t5"})",
         "after"},
        {"room 1e999",
         R"({"reader": "desk-em", "card": "em4150", "key": {"room": 1e999, "valid_to": "2026-12-14T12:00"}})",
         "\"key.room\""},
        {"room 2^64",
         R"({"reader": "desk-em", "card": "em4150", "key": {"room": 18446744073709551616, "valid_to": "2026-12-14T12:00"}})",
         "\"key.room\""},
    };
    for (const auto& c : cases) {
        Conn conn(daemon_->port());
        conn.send(request("POST", "/v1/keys", c.body));
        const auto res = conn.response();
        EXPECT_EQ(status_of(res), 400) << c.name << ": " << res.value_or("(none)");
        const json body = body_of(res);
        ASSERT_TRUE(body["error"].is_string()) << c.name;
        EXPECT_NE(body["error"].get<std::string>().find(c.named), std::string::npos)
            << c.name << ": " << body.dump();
    }
    EXPECT_TRUE(em_->requests().empty());
    EXPECT_TRUE(t5_->requests().empty());
    EXPECT_TRUE(journal().empty());
}

TEST_F(HostileTest, PipelinedAndHttp10KeepAliveAreAllAnswered) {
    start();
    const std::string key = key_body("desk-em", "em4150", 31).dump();
    {
        // A key write with two requests behind it in the same packet.
        Conn conn(daemon_->port());
        conn.send(request("POST", "/v1/keys", key) + request("GET", "/v1/readers") +
                  request("GET", "/v1/journal?limit=1"));
        EXPECT_EQ(status_of(conn.response()), 201);
        EXPECT_EQ(status_of(conn.response()), 200);
        const json rows = body_of(conn.response())["entries"];
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]["room"], 31);
    }
    {
        Conn conn(daemon_->port());
        for (int i = 0; i < 3; ++i) {
            conn.send(
                "GET /v1/health HTTP/1.0\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n");
            const auto res = conn.response();
            ASSERT_TRUE(res) << "request " << i;
            EXPECT_TRUE(res->starts_with("HTTP/1.0 200")) << *res;
        }
    }
}

// DNS rebinding: a page of another site reaching the service under that
// site's name, token and all, is turned away before any work.
TEST_F(HostileTest, AForeignHostIs421) {
    start();
    const std::string port = std::to_string(daemon_->port());
    for (const std::string& host :
         std::vector<std::string>{"evil.example:" + port, "localhost.evil.example", "127.0.0.2"}) {
        Conn conn(daemon_->port());
        const std::string body = key_body("desk-em", "em4150", 41).dump();
        conn.send("POST /v1/keys HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                  "\r\nAuthorization: Bearer " + token_ +
                  "\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
        EXPECT_EQ(status_of(conn.response()), 421) << host;
    }
    for (const std::string& host :
         std::vector<std::string>{"localhost:" + port, "127.0.0.1:" + port, "[::1]:" + port}) {
        Conn conn(daemon_->port());
        conn.send("GET /v1/health HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
        EXPECT_EQ(status_of(conn.response()), 200) << host;
    }
    EXPECT_TRUE(em_->requests().empty());
}

// A caller that leaves before its card is touched leaves no written card
// and a withdrawn row: while its job waits behind another for the reader,
// and while its own operation waits for a card.
TEST_F(HostileTest, CallersThatLeaveAreWithdrawn) {
    start("card_wait_ms = 4000\n");
    const rfsim::Tag card = *em_->field().tag();
    em_->field().remove();
    const auto busy = [this] { return get("/v1/readers").second["readers"][0]["state"] == "busy"; };

    // The first waits for a card; the second queues behind it, then leaves.
    auto first = std::async(std::launch::async,
                            [this] { return post_key(key_body("desk-em", "em4150", 51)); });
    for (auto end = Clock::now() + 3s; !busy() && Clock::now() < end;)
        std::this_thread::sleep_for(20ms);
    {
        Conn leaving(daemon_->port());
        leaving.send(request("POST", "/v1/keys", key_body("desk-em", "em4150", 52).dump()));
        std::this_thread::sleep_for(300ms);
    }
    em_->field().insert(card);
    const auto [status, written] = first.get();
    EXPECT_EQ(status, 201) << written.dump();

    // The third waits for a card itself, then leaves. The reader is idle
    // first, so that the busy state seen next is the third's own wait and
    // not the end of the first two jobs.
    const rfsim::Tag written_card = *em_->field().tag();
    em_->field().remove();
    for (auto end = Clock::now() + 3s; busy() && Clock::now() < end;)
        std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(busy());
    {
        Conn leaving(daemon_->port());
        leaving.send(request("POST", "/v1/keys", key_body("desk-em", "em4150", 53).dump()));
        for (auto end = Clock::now() + 3s; !busy() && Clock::now() < end;)
            std::this_thread::sleep_for(20ms);
    }
    // Its wait ends at once, not after the 4 s card wait.
    for (auto end = Clock::now() + 2s; busy() && Clock::now() < end;)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(busy());
    em_->field().insert(written_card);
    std::this_thread::sleep_for(300ms);

    // The card holds the first key, and only it was written.
    const auto [rstatus, read] = get("/v1/readers/desk-em/key?card=em4150");
    ASSERT_EQ(rstatus, 200) << read.dump();
    EXPECT_EQ(read["key"]["room"], 51);
    const json rows = journal(4);
    ASSERT_GE(rows.size(), 4u) << rows.dump();
    // Newest first: the read, the third, the second, the first.
    EXPECT_EQ(rows[1]["room"], 53);
    EXPECT_EQ(rows[1]["outcome"], "withdrawn");
    EXPECT_TRUE(rows[1]["result"].is_null());
    EXPECT_EQ(rows[2]["room"], 52);
    EXPECT_EQ(rows[2]["outcome"], "withdrawn");
    EXPECT_EQ(rows[3]["room"], 51);
    EXPECT_EQ(rows[3]["outcome"], "complete");
    // The pending row of a write already held the bytes it would write.
    EXPECT_EQ(rows[2]["record"].get<std::string>().size(), 48u);
    const std::string log = daemon_->log_text();
    EXPECT_NE(log.find("POST /v1/keys gone"), std::string::npos) << log;
}

} // namespace
} // namespace keycardd_test
