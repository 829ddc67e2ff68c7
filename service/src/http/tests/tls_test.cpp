// The server over TLS: a certificate made for the test, a client speaking
// OpenSSL over a raw loopback socket, and the handshake's own deadline.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "server.h"

namespace {

using namespace keycardd::http;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Turns an OpenSSL free function into a unique_ptr deleter, so each object is freed when its
// handle goes out of scope, including on an early ASSERT return.
template <class T, void (*Free)(T*)> struct Freer {
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Ctx = std::unique_ptr<SSL_CTX, Freer<SSL_CTX, SSL_CTX_free>>;
using Ssl = std::unique_ptr<SSL, Freer<SSL, SSL_free>>;

// Writes a self-signed certificate for "frontdesk.hotel.lan" and its key.
void make_certificate(const fs::path& cert_file, const fs::path& key_file) {
    Key key(EVP_EC_gen("P-256"));
    ASSERT_TRUE(key);
    Cert cert(X509_new());
    // X.509 counts versions from zero, so 2 makes a v3 certificate.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    // The certificate is valid from now for 3600 seconds.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("frontdesk.hotel.lan"), -1,
                               -1, 0);
    // The issuer is set to the subject's own name, which makes the certificate self-signed.
    X509_set_issuer_name(cert.get(), name);
    // An ASSERT here returns from make_certificate only; the caller goes on.
    ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
    FILE* c = std::fopen(cert_file.c_str(), "w");
    ASSERT_TRUE(c);
    PEM_write_X509(c, cert.get());
    std::fclose(c);
    FILE* k = std::fopen(key_file.c_str(), "w");
    ASSERT_TRUE(k);
    // The key is written without a cipher, so the server can load it with no passphrase.
    PEM_write_PrivateKey(k, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(k);
}

// Returns -1 when the connection fails. A 3-second limit on both send and receive keeps a silent
// server from hanging the test.
int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    timeval limit{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
}

class TlsTest : public testing::Test {
  protected:
    void SetUp() override {
        // The folder name includes the process id, so tests running at once do not share
        // certificate files.
        folder_ = fs::temp_directory_path() / ("keycardd-tls-" + std::to_string(::getpid()));
        fs::create_directories(folder_);
        make_certificate(folder_ / "cert.pem", folder_ / "key.pem");
        ServerOptions options;
        options.tls_certificate = folder_ / "cert.pem";
        options.tls_key = folder_ / "key.pem";
        options.host_names = {"frontdesk.hotel.lan"};
        // The 500 ms handshake deadline is what the stalled-handshake test checks against its 1500
        // ms bound.
        options.limits.handshake = 500ms;
        server_.emplace(options, [](const Request& req, Response& res) {
            res.set_content("hello " + req.path, "text/plain");
        });
        port_ = server_->bind();
        // serve() blocks until stop(), so it runs on its own thread.
        loop_ = std::jthread([this] { server_->serve(); });
        // No verification is set on the client context, so the test's self-signed certificate is
        // accepted.
        client_.reset(SSL_CTX_new(TLS_client_method()));
    }
    // Order matters: stop() lets serve() return, resetting the jthread joins it, and only then is
    // the server destroyed while no thread is still using it.
    void TearDown() override {
        server_->stop();
        loop_ = {};
        server_.reset();
        fs::remove_all(folder_);
    }

    // Sends `request` over TLS and returns all the server sent back before
    // closing; nullopt when the handshake fails.
    std::optional<std::string> exchange(const std::string& request) {
        const int fd = connect_loopback(port_);
        Ssl ssl(SSL_new(client_.get()));
        SSL_set_fd(ssl.get(), fd);
        std::optional<std::string> out;
        if (SSL_connect(ssl.get()) == 1 &&
            SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) > 0) {
            // out is set as soon as the handshake and write succeed, so an empty string means the
            // server closed without answering. The read loop ends when the server closes, which
            // the requests' Connection: close header asks for.
            out.emplace();
            char buf[4096];
            int n = 0;
            while ((n = SSL_read(ssl.get(), buf, sizeof buf)) > 0)
                out->append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return out;
    }

    fs::path folder_;
    std::optional<Server> server_;
    std::jthread loop_;
    Ctx client_;
    int port_ = 0;
};

TEST_F(TlsTest, ServesOverTls) {
    const auto res = exchange(
        "GET /v1/health HTTP/1.1\r\nHost: frontdesk.hotel.lan\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(res);
    EXPECT_TRUE(res->starts_with("HTTP/1.1 200")) << *res;
    EXPECT_TRUE(res->ends_with("hello /v1/health")) << *res;
    // The same TLS setup with a Host outside host_names must get 421.
    const auto foreign =
        exchange("GET / HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(foreign);
    EXPECT_TRUE(foreign->starts_with("HTTP/1.1 421")) << *foreign;
}

TEST_F(TlsTest, PlainHttpAndStalledHandshakesAreClosed) {
    // Two cases: plain HTTP bytes, which are not a TLS handshake, and nothing at all, which stalls
    // the handshake. The recv loop ends when the server closes (0) or on error or the 3-second
    // timeout (-1), so the 1500 ms bound tells a close by the server apart from that timeout.
    for (const std::string sent : {"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", ""}) {
        const int fd = connect_loopback(port_);
        ASSERT_GE(fd, 0);
        ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
        const auto began = std::chrono::steady_clock::now();
        char buf[512];
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        // Closed by the server, at the latest at the handshake deadline.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms) << sent.size();
        ::close(fd);
    }
}

} // namespace
