// The desk's client against a small server in the test, over the loopback:
// TLS with a certificate made here with openssl (trusted through ca_file,
// refused without it or when it names another host), and the one deadline
// and the stop token of an exchange with a site that never answers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "client.h"

using namespace keycardd::site;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

// A self-signed certificate for `san` ("IP:127.0.0.1", "DNS:other.example").
void make_certificate(const fs::path& dir, const std::string& name, const std::string& san) {
    // The command writes a self-signed P-256 certificate to <name>.pem and its unencrypted key
    // (-nodes) to <name>.key in dir, valid for one day, with san as its only subjectAltName.
    // TestSite relies on this pairing: it finds the key by swapping the .pem extension for .key.
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                                "-nodes -days 1 -subj /CN=keycardd-test -addext subjectAltName=" +
                                san + " -keyout " + (dir / (name + ".key")).string() + " -out " +
                                (dir / (name + ".pem")).string() + " 2>/dev/null";
    // A fatal assertion here only leaves this helper, so the calling test goes on and fails later
    // if openssl did not run. The streamed command lets the step be repeated by hand.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Serves connections one at a time on the loopback until destroyed: TLS
// with `cert` when given, else plain; `answer` false reads the request and
// never answers.
class TestSite {
  public:
    TestSite(const fs::path& cert, bool answer) : answer_(answer) {
        acceptor_.open(tcp::v4());
        // Port 0 lets the kernel choose a free port, so tests can run side by side; the chosen
        // port is read back once the socket listens.
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        // Listening before the constructor returns lets a client connect at once: its connection
        // waits in the listen queue until serve reaches accept.
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        if (!cert.empty()) {
            tls_ = true;
            context_.use_certificate_chain_file(cert.string());
            // The key path comes from the certificate path: dir/site.pem gives dir/site.key, as
            // make_certificate wrote them.
            context_.use_private_key_file(fs::path(cert).replace_extension(".key").string(),
                                          asio::ssl::context::pem);
        }
        // The thread starts last, after tls_ and context_ are set. Starting a std::thread makes
        // those earlier writes visible to serve.
        thread_ = std::thread([this] { serve(); });
    }
    ~TestSite() {
        // done_ is set before the wake-up connection, so serve checks it after accept returns and
        // leaves. A silent exchange's sleep loop also sees it and lets go of its connection.
        done_ = true;
        // Wake the accept with one last connection.
        beast::error_code ec;
        tcp::socket poke(io_);
        // A failed connect is ignored through ec: the accept may already have ended.
        poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
        // The join is required: destroying a joinable std::thread calls std::terminate.
        thread_.join();
    }
    int port() const { return port_; }
    // This stays empty until a whole request has been read, so a failed handshake leaves it empty.
    // The refusal test checks exactly that.
    std::string last_authorization() const { return authorization_; }
    std::string last_session() const { return session_; }

  private:
    // Takes the plain socket or the TLS stream alike, and handles one request per connection.
    template <class Stream> void exchange(Stream& stream) {
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        beast::error_code ec;
        http::read(stream, buffer, req, ec);
        // On a read error the last recorded headers are left as they were.
        if (ec) return;
        // A missing header reads as an empty string, so a request without a token records "".
        authorization_ = std::string(req[http::field::authorization]);
        session_ = std::string(req["X-Desk-Session"]);
        if (!answer_) {
            // A silent site holds the connection open without answering. It polls done_ every 5
            // ms, so the destructor's join waits at most about that long.
            while (!done_)
                std::this_thread::sleep_for(5ms);
            return;
        }
        // 11 means HTTP/1.1. The body wraps the request body, so a request body "x" becomes
        // {"echo": "x"}, which the trust test expects.
        http::response<http::string_body> res{http::status::ok, 11};
        res.body() = R"({"echo": ")" + req.body() + "\"}";
        // prepare_payload sets Content-Length from the body, so the client knows where the answer
        // ends.
        res.prepare_payload();
        http::write(stream, res, ec);
    }
    void serve() {
        while (!done_) {
            // A fresh socket each pass; it closes when the pass ends, which ends that connection.
            tcp::socket socket(io_);
            beast::error_code ec;
            acceptor_.accept(socket, ec);
            // The destructor's wake-up connection lands here with done_ set and ends the loop
            // without being served.
            if (ec || done_) return;
            if (!tls_) {
                exchange(socket);
                continue;
            }
            // The TLS stream holds only a reference, so the socket is still owned and closed by
            // this pass of the loop.
            asio::ssl::stream<tcp::socket&> stream(socket, context_);
            stream.handshake(asio::ssl::stream_base::server, ec);
            // A refused handshake skips exchange, so no headers are recorded for that client.
            if (!ec) exchange(stream);
        }
    }

    bool answer_;
    bool tls_ = false;
    // io_ is used only for blocking calls and is never run. It is declared before acceptor_, which
    // is built from it.
    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    asio::ssl::context context_{asio::ssl::context::tls_server};
    unsigned short port_ = 0;
    // Atomic because the destructor writes it on the test's thread while serve and exchange read
    // it on the site's thread.
    std::atomic<bool> done_{false};
    std::string authorization_, session_;
    std::thread thread_;
};

class ClientTest : public testing::Test {
  protected:
    ClientTest() {
        // mkdtemp rewrites the XXXXXX in place to make a unique folder. If it fails, the
        // constructor throws and the test fails before it starts.
        char pattern[] = "/tmp/keycardd-client-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary folder");
        dir_ = pattern;
    }
    // Removes the certificates and keys made by the test along with the folder.
    ~ClientTest() override { fs::remove_all(dir_); }
    fs::path dir_;
};

} // namespace

TEST_F(ClientTest, TrustsASiteCertificateThroughItsCaFile) {
    make_certificate(dir_, "site", "IP:127.0.0.1");
    TestSite site(dir_ / "site.pem", true);
    SiteClient client({"127.0.0.1", site.port(), true, dir_ / "site.pem"});
    const HttpAnswer a = client.request("POST", "/v1/desk/connect", "x", "tok", "s-1", 5000ms);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"echo": "x"})");
    // The token "tok" arrives as "Bearer tok", and the session "s-1" in X-Desk-Session.
    EXPECT_EQ(site.last_authorization(), "Bearer tok");
    EXPECT_EQ(site.last_session(), "s-1");
}

TEST_F(ClientTest, RefusesASiteItCannotVerify) {
    make_certificate(dir_, "site", "IP:127.0.0.1");
    make_certificate(dir_, "other", "DNS:other.example");
    struct Case {
        const char* served;
        fs::path ca_file;
        const char* expected;
    };
    // The first case has no ca_file, so the self-signed certificate has nothing to chain to. The
    // second trusts other.pem and is served that certificate, but its only name,
    // DNS:other.example, does not match 127.0.0.1. Both messages go on with the port.
    const Case cases[] = {
        {"site", {}, "cannot verify the certificate of https://127.0.0.1:"},
        {"other", dir_ / "other.pem", "cannot verify the certificate of https://127.0.0.1:"},
    };
    for (const auto& c : cases) {
        // Each case gets its own site, so its port and recorded headers start fresh.
        TestSite site(dir_ / (std::string(c.served) + ".pem"), true);
        SiteClient client({"127.0.0.1", site.port(), true, c.ca_file});
        try {
            client.request("GET", "/v1/desk/jobs", {}, "tok", "s", 5000ms);
            ADD_FAILURE() << "accepted " << c.served;
        } catch (const LinkError& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
        EXPECT_EQ(site.last_authorization(), ""); // the token never left
    }
    // A missing ca_file is refused when the client is built, before any connection is tried; port
    // 1 is never reached.
    EXPECT_THROW(SiteClient({"127.0.0.1", 1, true, dir_ / "missing.pem"}), LinkError);
}

TEST_F(ClientTest, OneDeadlineAndAStopCutASilentSiteShort) {
    TestSite site({}, false);
    SiteClient client({"127.0.0.1", site.port(), false, {}});
    auto t0 = std::chrono::steady_clock::now();
    // The silent site reads the request and never answers, so only the 300 ms deadline can end the
    // call; 2 s is the bound on how long that may take.
    EXPECT_THROW(client.request("GET", "/v1/desk/jobs", {}, "t", "s", 300ms), LinkError);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

    // The silent site's thread stays in the first exchange until the site is destroyed. This
    // second request therefore only waits in the listen queue, which is just as silent to the
    // client.
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    t0 = std::chrono::steady_clock::now();
    try {
        // The 60 s deadline is far past the 2 s bound, so only the stop requested after 100 ms can
        // end this call in time.
        client.request("GET", "/v1/desk/jobs", {}, "t", "s", 60000ms, stop.get_token());
        ADD_FAILURE() << "answered";
    } catch (const LinkError& e) {
        EXPECT_NE(std::string(e.what()).find("stopped"), std::string::npos) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    // The join must happen before stop is destroyed, since the lambda holds it by reference.
    stopper.join();

    // Nothing listens: refused at once.
    SiteClient nowhere({"127.0.0.1", 1, false, {}});
    EXPECT_THROW(nowhere.request("GET", "/", {}, "t", "", 2000ms), LinkError);
}
