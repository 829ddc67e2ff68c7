/*
 * Sends one HTTP or HTTPS request per call on a private io_context and drives each asynchronous
 * step (name lookup, connect, handshake, write, read) to its end on the calling thread through
 * Step. A single Step spans all the steps of a request, so they share one deadline and one stop
 * token. A step that overruns or is stopped is cancelled by closing the socket or cancelling the
 * resolver. A failing step becomes a LinkError that names the site and the reason, and any HTTP
 * status that arrives is returned as an answer.
 */
#include "client.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/system/error_code.hpp>
#include <functional>

namespace keycardd::site {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono;

// Kept behind a pointer so the header needs no TLS includes. It is built only for https, and every
// request's stream reads from it.
struct SiteClient::Tls {
    ssl::context context{ssl::context::tls_client};
};

namespace {

// Runs one asynchronous step to its end on this thread's io_context,
// cancelling it when the deadline passes or a stop is requested. Returns
// the step's error; `why` says when the step was cut short.
class Step {
  public:
    Step(asio::io_context& io, steady_clock::time_point deadline, std::stop_token stop)
        : io_(io), deadline_(deadline), stop_(std::move(stop)) {}

    // `start` is handed a completion callback and must begin one operation. `cancel` must make
    // that operation complete, because the loop waits for its handler even after cancelling.
    template <class Start> beast::error_code run(Start start, std::function<void()> cancel) {
        beast::error_code result;
        bool done = false;
        start([&](beast::error_code ec) {
            result = ec;
            done = true;
        });
        // A previous step may have left the context stopped, and run_for would then return at once
        // without running anything.
        io_.restart();
        bool cancelled = false;
        while (!done) {
            // Running in short slices lets the loop check the deadline and the stop token about
            // every 20 ms while the step is under way.
            io_.run_for(milliseconds(20));
            if (done) break;
            // The step is cancelled once only. The cancelled operation still completes, with an
            // abort error, and that completion ends the loop.
            if (!cancelled && (stop_.stop_requested() || steady_clock::now() >= deadline_)) {
                // The reason is kept so that why() reports it instead of the generic abort
                // message.
                why_ = stop_.stop_requested() ? "stopped" : "the site did not answer in time";
                cancel();
                cancelled = true;
            }
            // If the context stopped before the handler ran, it is restarted so that the next
            // run_for can still run the pending handler.
            if (io_.stopped() && !done) io_.restart();
        }
        return result;
    }

    /// The reason a failed step failed, in words.
    std::string why(const beast::error_code& ec) const {
        // For example, a connect cut at the deadline reports "the site did not answer in time"
        // rather than the library's message for an aborted operation.
        return why_.empty() ? ec.message() : why_;
    }

  private:
    asio::io_context& io_;
    steady_clock::time_point deadline_;
    std::stop_token stop_;
    std::string why_;
};

std::string where(const ClientOptions& o) {
    const bool v6 = o.host.find(':') != std::string::npos;
    return (o.https ? "https://" : "http://") + (v6 ? "[" + o.host + "]" : o.host) + ":" +
           std::to_string(o.port);
}

template <class Stream>
HttpAnswer exchange(Stream& stream, tcp::socket& socket, Step& step,
                    const tcp::resolver::results_type& endpoints,
                    http::request<http::string_body>& req, const ClientOptions& options, bool tls) {
    // Closing the socket aborts whichever connect, handshake, write or read is pending, so the
    // same lambda cancels every step.
    auto close = [&socket] {
        beast::error_code ignored;
        socket.close(ignored);
    };
    beast::error_code ec = step.run(
        [&](auto done) {
            asio::async_connect(socket, endpoints,
                                [done](beast::error_code e, const tcp::endpoint&) { done(e); });
        },
        close);
    if (ec) throw LinkError("cannot connect to " + where(options) + ": " + step.why(ec));
    // The handshake code is compiled only for TLS streams, because a plain tcp::socket has no
    // async_handshake.
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
        if (tls) {
            ec = step.run(
                [&](auto done) {
                    stream.async_handshake(ssl::stream_base::client,
                                           [done](beast::error_code e) { done(e); });
                },
                close);
            if (ec) {
                // When the certificate check itself failed, that verification error is reported,
                // since it says more than the handshake's own error.
                const long verify = SSL_get_verify_result(stream.native_handle());
                if (verify != X509_V_OK)
                    throw LinkError("cannot verify the certificate of " + where(options) + ": " +
                                    X509_verify_cert_error_string(verify));
                throw LinkError("no TLS with " + where(options) + ": " + step.why(ec));
            }
        }
    }
    ec = step.run(
        [&](auto done) {
            http::async_write(stream, req, [done](beast::error_code e, std::size_t) { done(e); });
        },
        close);
    if (ec) throw LinkError("cannot send to " + where(options) + ": " + step.why(ec));
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // An answer body larger than kMaxAnswerBytes fails the read and so becomes a LinkError.
    parser.body_limit(kMaxAnswerBytes);
    ec = step.run(
        [&](auto done) {
            http::async_read(stream, buffer, parser,
                             [done](beast::error_code e, std::size_t) { done(e); });
        },
        close);
    if (ec) throw LinkError("no answer from " + where(options) + ": " + step.why(ec));
    // The request sends Connection: close, so each connection carries one exchange and is closed
    // once the answer has been read.
    close();
    return {static_cast<int>(parser.get().result_int()), std::move(parser.get().body())};
}

} // namespace

SiteClient::SiteClient(ClientOptions options) : options_(std::move(options)) {
    if (!options_.https) return;
    tls_ = std::make_unique<Tls>();
    beast::error_code ec;
    // The system trust store is loaded first, and a CA file, when one is given, is added on top of
    // it.
    tls_->context.set_default_verify_paths(ec);
    if (!options_.ca_file.empty()) {
        tls_->context.load_verify_file(options_.ca_file.string(), ec);
        if (ec)
            throw LinkError("cannot read the CA file " + options_.ca_file.string() + ": " +
                            ec.message());
    }
    // Without verify_peer the handshake would go ahead whatever certificate the site presents.
    tls_->context.set_verify_mode(ssl::verify_peer);
}

SiteClient::~SiteClient() = default;

HttpAnswer SiteClient::request(const std::string& method, const std::string& target,
                               const std::string& body, const std::string& token,
                               const std::string& session, milliseconds timeout,
                               std::stop_token stop) const {
    // Each call gets a fresh io_context, so concurrent requests share nothing but the TLS context.
    asio::io_context io;
    // The deadline is fixed here, once, so the lookup, connect, handshake, write and read all draw
    // on one timeout rather than each getting its own.
    Step step(io, steady_clock::now() + timeout, std::move(stop));

    tcp::resolver resolver(io);
    tcp::resolver::results_type endpoints;
    beast::error_code ec = step.run(
        [&](auto done) {
            resolver.async_resolve(
                options_.host, std::to_string(options_.port),
                [&endpoints, done](beast::error_code e, tcp::resolver::results_type r) {
                    endpoints = std::move(r);
                    done(e);
                });
        },
        [&resolver] { resolver.cancel(); });
    if (ec) throw LinkError("cannot find " + options_.host + ": " + step.why(ec));

    // Version 11 is HTTP/1.1.
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    const bool v6 = options_.host.find(':') != std::string::npos;
    // The Host header puts an IPv6 literal in brackets, as where() does.
    req.set(http::field::host,
            (v6 ? "[" + options_.host + "]" : options_.host) + ":" + std::to_string(options_.port));
    req.set(http::field::authorization, "Bearer " + token);
    req.set(http::field::connection, "close");
    if (!session.empty()) req.set("X-Desk-Session", session);
    if (!body.empty()) {
        req.set(http::field::content_type, "application/json");
        req.body() = body;
    }
    // Sets Content-Length from the body, which is zero when there is no body.
    req.prepare_payload();

    if (!options_.https) {
        tcp::socket socket(io);
        return exchange(socket, socket, step, endpoints, req, options_, false);
    }
    ssl::stream<tcp::socket> stream(io, tls_->context);
    // The certificate must name the host the URL names (a DNS name or an address).
    stream.set_verify_callback(ssl::host_name_verification(options_.host));
    // make_address succeeds only for an address literal. The SNI name is therefore set only for a
    // DNS name, since SNI carries no addresses.
    boost::system::error_code ip_ec;
    asio::ip::make_address(options_.host, ip_ec);
    if (ip_ec) SSL_set_tlsext_host_name(stream.native_handle(), options_.host.c_str());
    return exchange(stream, stream.next_layer(), step, endpoints, req, options_, true);
}

} // namespace keycardd::site
