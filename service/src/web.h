// The front-desk page: its files (embedded in the program) at "/", the headers
// that keep the page to its own origin, the guard that turns away requests
// sent by pages of other origins, and the login address printed at start.
//
//   allowed_origins = ["https://pms.example.com"]   # browsers' pages that may call the API
//
// Without the key only the service's own page calls the API from a browser;
// programs that send no Origin header (curl, a front-desk back end) are
// unaffected.
#pragma once

#include "config.h"
#include "extensions.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keycardd::http {
struct Request;
struct Response;
} // namespace keycardd::http

namespace keycardd {

/// The config key that lists the other origins allowed to call the API.
inline constexpr const char* kAllowedOriginsKey = "allowed_origins";

/// The settings under kAllowedOriginsKey: origins as normalise_origin gives them.
struct WebSettings {
    std::vector<std::string> allowed_origins;
};

/// The Content-Security-Policy of every page file: scripts, styles, images and
/// requests from the service itself only; no inline script or style, no
/// framing, no form posted elsewhere.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

/// The config key's parser, for load_config's module list.
ConfigKey web_config_key();

/// An origin as browsers send it: "scheme://host" or "scheme://host:port",
/// scheme http or https, lower case, the default port left out. Nothing when
/// `text` is not such an origin (a path, a query, user info, "null", "*").
std::optional<std::string> normalise_origin(std::string_view text);

/// What the guard makes of a request.
enum class OriginVerdict {
    accepted, ///< same origin, or no sign of another origin's page
    listed,   ///< another origin that the config lists: answered with CORS headers
    refused,  ///< another origin's page: answered 403, nothing else runs
};

/// The request headers the guard reads (empty when absent).
struct OriginHeaders {
    std::string_view origin;     ///< Origin
    std::string_view host;       ///< Host
    std::string_view fetch_site; ///< Sec-Fetch-Site
    std::string_view fetch_mode; ///< Sec-Fetch-Mode
    std::string_view method;     ///< the request's method
};

/// Judges a request. Same origin means `origin` is this service's own
/// (scheme from `tls`, host and port from the Host header). A request with no
/// Origin is accepted unless the browser marks it as sent by another site's
/// page (Sec-Fetch-Site "same-site" or "cross-site"), apart from a plain
/// navigation to a page (GET or HEAD).
OriginVerdict judge_origin(const OriginHeaders& request, bool tls,
                           const std::vector<std::string>& allowed);

/// The address that opens the page signed in, on the service's `port`:
/// "http://127.0.0.1:8787/#token=...". The token sits in the fragment, which
/// browsers never send to a server, so it reaches no log on the way.
std::string login_address(const Config& config, int port, std::string_view token);

/// Runs the origin guard on a request before its route: answers a refused
/// request (403) or a listed origin's preflight (204) and returns true, so the
/// route does not run; otherwise adds the CORS headers a listed origin needs
/// and returns false.
bool guard_origin(const http::Request& request, http::Response& response, const Config& config);

/// The page as a module of the service: kAllowedOriginsKey, the origin
/// guard on every request, GET of "/" and of each page file (no token: the
/// files hold nothing secret), and the login address on standard output once
/// the service listens.
Extension web_extension();

} // namespace keycardd
